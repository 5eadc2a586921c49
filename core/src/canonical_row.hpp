// The canonical text of a sample relation row, written by both readings of a
// relation table (the JSON text's first pass and the Arrow columns) without
// building the row: the members in declaration order, absent identifiers as
// null, `metadata` always, `tags` and `augmentation` only when there are
// any. Free values are copied when they are already canonical but for white
// space; a row whose values are not is written through the record writer by
// its caller. Internal to the library.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "nomvik_data/json.hpp"
#include "text_scan.hpp"

namespace nomvik_data::relation_internal {

// Where a copy goes: appended to a string, or written at a cursor into room
// the caller made beforehand (a copy is never longer than the text it
// copies: only white space is dropped, and everything else is taken only when
// it is its own canonical form).
struct AppendTo {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(const char* s, std::size_t n) { out.append(s, n); }
};
struct WriteAt {
  char* q;
  void put(char c) { *q++ = c; }
  void put(const char* s, std::size_t n) {
    std::memcpy(q, s, n);
    q += n;
  }
};

// Copies a free value that has been read (so it is well formed, and its
// numbers have no exponent) in its canonical form, compact, when the text
// already is that form but for white space: objects with their keys in strictly ascending
// order, strings without escapes, integers as the writer writes them,
// decimals in the fewest digits that read back to the same double. Returns
// false on anything else; that row is then read and written again by the
// exact reader. The copy stops at the value's last byte: the text need not
// be terminated.
template <class Sink>
class BasicCanonicalCopy {
 public:
  BasicCanonicalCopy(const char* p, Sink sink) : p_(p), sink_(sink) {}

  bool value() {
    ws();
    switch (*p_) {
      case '{': return container('}', true);
      case '[': return container(']', false);
      case '"': {
        std::string_view unused;
        return string(unused);
      }
      case 't': return literal(4);
      case 'n': return literal(4);
      case 'f': return literal(5);
      default: return number();
    }
  }

  const Sink& sink() const { return sink_; }

  // True when the free value just copied was an empty container.
  static bool empty_container(std::string_view copied) { return copied.size() == 2; }

 private:
  void ws() {
    while (is_ws(static_cast<unsigned char>(*p_))) ++p_;
  }
  bool literal(std::size_t n) {
    sink_.put(p_, n);
    p_ += n;
    return true;
  }
  bool container(char close, bool keyed) {
    sink_.put(*p_++);
    ws();
    if (*p_ == close) {
      sink_.put(*p_++);
      return true;
    }
    std::string_view last_key;
    bool first = true;
    while (true) {
      if (keyed) {
        ws();
        std::string_view key;
        if (!string(key) || (!first && !(last_key < key))) return false;
        last_key = key;
        ws();
        sink_.put(*p_++);  // the colon
      }
      first = false;
      if (!value()) return false;
      ws();
      const char c = *p_++;
      sink_.put(c);
      if (c == close) return true;
    }
  }
  // A string is copied with its quotes, as it stands in the text.
  bool string(std::string_view& text) {
    const char* from = ++p_;
    while (*p_ != '"') {
      if (*p_ == '\\') return false;
      ++p_;
    }
    text = std::string_view(from, static_cast<std::size_t>(p_ - from));
    ++p_;
    sink_.put(from - 1, text.size() + 2);
    return true;
  }
  bool number() {
    const char* from = p_;
    bool decimal = false;
    while ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '.') decimal |= *p_++ == '.';
    const std::string_view text(from, static_cast<std::size_t>(p_ - from));
    if (decimal) {
      double v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      decimal_.clear();
      json::append_double(decimal_, v);
      if (decimal_ != text) return false;
      sink_.put(text.data(), text.size());
      return true;
    }
    // Integers within the writer's ranges come back as they are; "-0"
    // reads as a double.
    const bool negative = text[0] == '-';
    if (negative ? (text.size() > 19 || text == "-0") : text.size() > 19) return false;
    sink_.put(text.data(), text.size());
    return true;
  }

  const char* p_;
  Sink sink_;
  std::string decimal_;  // a decimal's canonical form, while it is compared
};

// The copy appended to a string.
class CanonicalCopy : public BasicCanonicalCopy<AppendTo> {
 public:
  CanonicalCopy(const char* p, std::string& out) : BasicCanonicalCopy<AppendTo>(p, AppendTo{out}) {}
};

// Appends text of a length known at compile time (a few moves, no call).
template <std::size_t N>
[[gnu::always_inline]] inline char* put_literal(char* q, const char (&s)[N]) {
  std::memcpy(q, s, N - 1);
  return q + N - 1;
}

// Rows written straight into the digest's piece: the piece is kept at its
// full size while it fills, and `used` bytes of it are written. `room(need)`
// makes room for `need` more bytes, handing the piece over through `spill`
// first once it holds a piece's worth, and returns where to write; `at(end)`
// says the rows now end there. A row the cursor cannot write goes through
// `appending(q)`, which cuts the piece at `q` for a writer that appends to it,
// and `appended()` takes the cursor to the piece's new end.
class PieceCursor {
 public:
  PieceCursor(std::string& piece, const std::function<void()>& spill) : piece_(piece), spill_(spill) {}

  char* room(std::size_t need) {
    if (used_ + need > piece_.size()) {
      piece_.resize(used_);
      spill_();  // hands the piece over once it holds a piece's worth
      used_ = piece_.size();
      piece_.resize(std::max(piece_.capacity(), used_ + need));
    }
    return piece_.data() + used_;
  }
  void at(const char* end) { used_ = static_cast<std::size_t>(end - piece_.data()); }
  void appending(const char* q) { piece_.resize(static_cast<std::size_t>(q - piece_.data())); }
  void appended() { used_ = piece_.size(); }
  // Leaves the piece holding exactly what was written.
  void finish() { piece_.resize(used_); }

 private:
  std::string& piece_;
  const std::function<void()>& spill_;
  std::size_t used_ = 0;
};

// The most the members up to and including `"metadata":` hold beyond the
// identifiers' own bytes: their names, quotes or null, and the flags.
constexpr std::size_t kRowHeadRoom = 192;

// Copies `text` in quotes at `q`, as it stands: for a text that needs no
// escape. Returns the end of what it wrote.
[[gnu::always_inline]] inline char* put_quoted(char* q, std::string_view text) {
  *q++ = '"';
  std::memcpy(q, text.data(), text.size());
  q += text.size();
  *q++ = '"';
  return q;
}

// An identifier at `q`: its text in quotes, or null when absent (empty).
[[gnu::always_inline]] inline char* put_id(char* q, std::string_view id) {
  return id.empty() ? put_literal(q, "null") : put_quoted(q, id);
}

// Writes the members of a row up to and including `"metadata":` at `q`, the
// one place that names them and gives their order: the identifiers
// (observation, sample, source, target, group, origin, repetition), an empty
// text for an absent one, then the flags. The identifiers have been read
// already and need no escape. Returns the end of what it wrote.
[[gnu::always_inline]] inline char* write_row_head(char* q, const std::string_view (&ids)[7], bool augmented,
                                                   bool excluded) {
  q = put_id(put_literal(q, "{\"observation_id\":"), ids[0]);
  q = put_id(put_literal(q, ",\"sample_id\":"), ids[1]);
  q = put_id(put_literal(q, ",\"source_id\":"), ids[2]);
  q = put_id(put_literal(q, ",\"target_id\":"), ids[3]);
  q = put_id(put_literal(q, ",\"group_id\":"), ids[4]);
  q = put_id(put_literal(q, ",\"origin_id\":"), ids[5]);
  q = put_id(put_literal(q, ",\"repetition_id\":"), ids[6]);
  q = augmented ? put_literal(q, ",\"augmented\":true") : put_literal(q, ",\"augmented\":false");
  q = excluded ? put_literal(q, ",\"excluded\":true") : put_literal(q, ",\"excluded\":false");
  return put_literal(q, ",\"metadata\":");
}

// Copies the free value at `text` in its canonical form at `q` (see
// BasicCanonicalCopy), moving `q` past it. With `member` (where the
// member's name was written), an empty container is left out with its name.
// False when the value is not canonical but for white space.
inline bool copy_value_at(char*& q, const char* text, char* member) {
  BasicCanonicalCopy<WriteAt> value(text, WriteAt{q});
  if (!value.value()) return false;
  char* const end = value.sink().q;
  q = member && end - q == 2 ? member : end;
  return true;
}

// The members of a row up to and including `"metadata":`, appended. The
// identifiers come in member order, an empty text for an absent one; they
// are identifiers, read already, and need no escape.
inline void append_row_head(std::string& out, const std::string_view (&ids)[7], bool augmented, bool excluded) {
  std::size_t room = kRowHeadRoom;
  for (const std::string_view id : ids) room += id.size();
  const std::size_t at = out.size();
  out.resize(at + room);
  char* const end = write_row_head(out.data() + at, ids, augmented, excluded);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// Appends `,"name":` and the canonical copy of the free value at `text`,
// leaving the member out when the value is an empty container (as the
// writer leaves out empty tags and empty augmentation metadata). False when
// the value is not canonical but for white space.
inline bool append_copied_member(std::string& out, std::string_view name, const char* text) {
  const std::size_t at = out.size();
  out.append(",\"").append(name).append("\":");
  const std::size_t value_at = out.size();
  CanonicalCopy copy(text, out);
  if (!copy.value()) return false;
  if (CanonicalCopy::empty_container(std::string_view(out).substr(value_at))) out.resize(at);
  return true;
}

}  // namespace nomvik_data::relation_internal
