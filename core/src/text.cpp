/*
 * Trims white space from both ends of UTF-8 text and checks timestamps written exactly as
 * YYYY-MM-DDTHH:MM:SSZ. The trim decodes whole characters forward from the start, then steps back
 * from the end one character at a time, so a multi-byte white-space character goes entirely or not
 * at all. is_blank is a trim that leaves nothing.
 */
#include "nomvik_data/text.hpp"

#include <cstdint>

namespace nomvik_data {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the character starting at i (text is valid UTF-8: every document
// string was checked when read); returns its length in bytes.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  // For len 3 the mask is 0xFF >> 4 = 0x0F, so the bytes E2 80 83 give ((0x2 << 6 | 0x00) << 6) |
  // 0x03 = 0x2003, inside the 0x2000..0x200A white-space range.
  cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Length of the white-space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Walks back over at most three continuation bytes to a lead byte. For the bytes a, C2, A0 and
  // end 3, start stops at 1, decode reads two bytes as 0xA0, and 2 is returned.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::uint32_t cp;
  std::size_t len = decode(s, start, cp);
  return (start + len == end && is_white_space(cp)) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp;
    std::size_t len = decode(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two scans from overlapping; text that is all white space leaves
  // begin == end and an empty result.
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

namespace {

bool all_digits(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

int digits_at(std::string_view s, std::size_t from, std::size_t len) {
  int v = 0;
  for (std::size_t k = from; k < from + len; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_canonical_utc_seconds(std::string_view s) {
  if (s.size() != 20) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') return false;
  if (!all_digits(s, 0, 4) || !all_digits(s, 5, 7) || !all_digits(s, 8, 10) || !all_digits(s, 11, 13) ||
      !all_digits(s, 14, 16) || !all_digits(s, 17, 19))
    return false;
  const int year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
  const int hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
  // Month is range-checked first because days_in_month indexes kDays[month - 1].
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  // A second of 60 is not accepted.
  return hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace nomvik_data
