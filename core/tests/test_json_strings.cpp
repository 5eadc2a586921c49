// String scanning: the reader looks for the end of a string, and the writer
// for bytes to escape, sixteen bytes at a time while enough bytes remain,
// then byte by byte. Every special byte
// (escape, control character, multi-byte character, invalid byte, missing
// end) is placed at every offset across and around those blocks, and the
// outcome must be the same as anywhere else: the same decoded text, the same
// message, a column that moves with the offset.
#include <string>

#include "nomvik_data/json.hpp"
#include "json_oracle.hpp"
#include "test_support.hpp"

namespace json = nomvik_data::json;

namespace {

struct Outcome {
  bool ok = false;
  std::string text;  // decoded string, or the error message
  std::size_t column = 0;
};

Outcome read_string(const std::string& doc) {
  auto r = json::parse_value(doc);
  Outcome out;
  if (r.ok()) {
    out.ok = r.value().is_string();
    out.text = out.ok ? r.value().as_string() : "not a string";
  } else {
    out.text = r.error().json_error().message;
    out.column = r.error().json_error().column;
  }
  return out;
}

}  // namespace

int main() {
  struct Piece {
    const char* name;
    std::string raw;      // bytes placed inside the string
    std::string decoded;  // what they read as, when valid
    const char* error;    // message when invalid, else nullptr
  };
  const Piece pieces[] = {
      {"plain", "", "", nullptr},
      {"escape", "\\n", "\n", nullptr},
      {"escaped quote", "\\\"", "\"", nullptr},
      {"unicode escape", "\\u00e9", "\xC3\xA9", nullptr},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9", nullptr},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
      {"control character", "\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"delete is allowed", "\x7F", "\x7F", nullptr},
      {"invalid byte", "\xFF", "", "invalid unicode code point"},
      {"truncated sequence", "\xC3", "", "invalid unicode code point"},
  };

  for (const Piece& piece : pieces) {
    for (std::size_t tail : {std::size_t{0}, std::size_t{5}, std::size_t{20}}) {
      std::size_t first_column = 0;
      for (std::size_t k = 0; k <= 40; ++k) {
        const std::string before(k, 'a');
        const std::string after(tail, 'b');
        const std::string doc = "\"" + before + piece.raw + after + "\"";
        const Outcome got = read_string(doc);
        const std::string where =
            std::string(piece.name) + " after " + std::to_string(k) + " bytes, " + std::to_string(tail) + " after";
        if (!piece.error) {
          CHECK_MSG(got.ok, where + ": " + got.text);
          CHECK_EQ(got.text, before + piece.decoded + after, where);
          continue;
        }
        CHECK_MSG(!got.ok, where + " was accepted");
        CHECK_EQ(got.text, std::string(piece.error), where);
        if (k == 0) first_column = got.column;
        CHECK_MSG(got.column == first_column + k || (k == 0 && got.column > 0),
                  where + ": column " + std::to_string(got.column));
      }
    }
  }

  // The writer: every byte that needs an escape, at every offset, alone and
  // followed by a second one, against the plain byte-by-byte escaper.
  for (int special = 0; special < 0x20 + 4; ++special) {
    const std::string piece = special < 0x20 ? std::string(1, static_cast<char>(special))
                              : special == 0x20 ? std::string("\"")
                              : special == 0x21 ? std::string("\\")
                              : special == 0x22 ? std::string("\x7F")
                                                : std::string("\xC3\xA9");
    for (std::size_t k = 0; k <= 40; ++k) {
      for (const std::string& tail : {std::string(), std::string(20, 'b'), piece + std::string(17, 'c')}) {
        const std::string text = std::string(k, 'a') + piece + tail;
        json::Writer w;
        w.string(text);
        CHECK_EQ(w.buffer(), json_oracle::escaped_string(text), "writing byte " + std::to_string(special) + " after " + std::to_string(k));
      }
    }
  }

  // An empty document, and one of white space only: the error is placed at
  // the end (the empty text has no storage at all: counting its lines once
  // passed a null pointer to memchr, which the sanitized fuzz step caught).
  for (const char* doc : {"", "\n", "\n\n  "}) {
    auto r = json::parse_value(doc);
    CHECK_MSG(!r.ok(), "empty document accepted");
    if (!r.ok()) CHECK_EQ(r.error().json_error().message, std::string("EOF while parsing a value"), "empty document");
  }

  // A string cut off at every length, inside and past a block.
  for (std::size_t k = 0; k <= 40; ++k) {
    const Outcome got = read_string("\"" + std::string(k, 'x'));
    CHECK_MSG(!got.ok, "unterminated string of " + std::to_string(k) + " bytes was accepted");
    CHECK_EQ(got.text, std::string("EOF while parsing a string"), "unterminated, " + std::to_string(k) + " bytes");
  }
  return test_summary();
}
