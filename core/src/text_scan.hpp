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

}  // namespace nomvik_data
