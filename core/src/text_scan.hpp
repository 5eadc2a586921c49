// Byte-level helpers of the optimistic first passes over documents: the run
// of a JSON string that needs no decoding, found sixteen bytes at a time, and
// a name that is printable ASCII. Text with high bytes taken from a run is
// checked with is_utf8 (text.hpp).
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nomvik_data/text.hpp"

namespace nomvik_data {

// JSON's white space: the four bytes the grammar allows between tokens.
constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first byte in [p, end) that a string cannot hold as it is (quote,
// backslash, control), noting in `high` a byte with the high bit set before it.
inline const char* plain_string_run(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops == 0) {
      high |= highs != 0;
      p += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(stops));
    high |= (highs & ((1u << k) - 1)) != 0;
    return p + k;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= (c & 0x80) != 0;
  }
  return p;
}

// After a string's opening quote: its text as written when it is printable
// ASCII without escapes, with p moved past the closing quote. False on
// anything else (an escape, a control or non-ASCII byte, no closing quote),
// with p at that byte.
inline bool plain_ascii_string(const char*& p, const char* end, std::string_view& out) {
  const char* s = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(s, static_cast<std::size_t>(p - s));
      ++p;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    ++p;
  }
  return false;
}

// Bytes an identifier may hold as written: letters, digits, '-', '.', '_'.
struct IdentifierBytes {
  bool ok[256] = {};
  constexpr IdentifierBytes() {
    for (int c = 0; c < 256; ++c)
      ok[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
  }
};
inline constexpr IdentifierBytes kIdentifierBytes;

// The first byte in [p, end) that an identifier cannot hold, sixteen bytes
// at a time: identifiers are read once per row and member, and a byte-by-byte
// loop ends on a branch that the varying lengths keep mispredicting.
inline const char* identifier_run(const char* p, const char* end) {
#if defined(__SSE2__)
  const auto within = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Setting 0x20 folds upper case onto lower case and nothing else onto
    // 'a'..'z'; bytes from 0x80 compare as negative, outside every range.
    const __m128i letter = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit_dash_dot =
        _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), within(v, '-', '9'));
    const __m128i ok = _mm_or_si128(_mm_or_si128(letter, digit_dash_dot), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const unsigned stops = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stops != 0) return p + __builtin_ctz(stops);
    p += 16;
  }
#endif
  while (p < end && kIdentifierBytes.ok[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Where the second half of a long array of objects likely starts: the first
// `{` after the middle of the text that follows a `}` and a `,` (and comes
// before `then`, when given, as the objects' first member name). Only a
// guess (the text there may be inside a string or another array); the
// reading of the first half confirms it or not.
inline std::size_t guess_second_half(std::string_view text, std::string_view then = {}) {
  for (std::size_t k = text.size() / 2; k < text.size(); ++k) {
    if (text[k] != ',') continue;
    std::size_t before = k;
    while (before > 0 && is_ws(static_cast<unsigned char>(text[before - 1]))) --before;
    if (before == 0 || text[before - 1] != '}') continue;
    std::size_t after = k + 1;
    while (after < text.size() && is_ws(static_cast<unsigned char>(text[after]))) ++after;
    if (after == text.size() || text[after] != '{') continue;
    if (then.empty()) return after;
    std::size_t key = after + 1;
    while (key < text.size() && is_ws(static_cast<unsigned char>(text[key]))) ++key;
    if (text.substr(key, then.size()) == then) return after;
  }
  return text.size();
}

}  // namespace nomvik_data
