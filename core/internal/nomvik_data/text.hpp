// Text helpers shared by the validation rules. "White space" here is every
// character with the Unicode White_Space property, not only ASCII: a name of
// no-break spaces is as blank as a name of spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nomvik_data {

// True when the text is empty or holds only white-space characters.
bool is_blank(std::string_view text);

// The text without leading and trailing white-space characters.
std::string_view trim_white_space(std::string_view text);

// Exactly "YYYY-MM-DDThh:mm:ssZ": a real Gregorian date, no leap second, no
// fraction, no offset other than the upper-case Z. Coordinates compare as
// text, which only orders them correctly in this one fixed form.
bool is_canonical_utc_seconds(std::string_view s);

// The length in bytes of the strict UTF-8 character starting at text[at] (no
// overlong forms, no encoded surrogates, nothing above U+10FFFF), or 0 when
// the bytes there are not one. Inline: the reader checks the strings it
// takes with it.
inline std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// True when the whole text is strict UTF-8, as utf8_char_length judges each
// character. Eight ASCII bytes at a time: identifiers and most texts are
// ASCII.
inline bool is_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t k = 0;
  while (k < n) {
    if (n - k >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + k, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        k += 8;
        continue;
      }
    }
    const std::size_t len = utf8_char_length(text, k);
    if (len == 0) return false;
    k += len;
  }
  return true;
}

}  // namespace nomvik_data
