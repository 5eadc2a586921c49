// What the relation table's and the fold set's sources share. Internal to
// the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nomvik_data::relation_internal {

// The text between backquotes, as messages name identifiers.
inline std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

#if defined(__SSE2__)
// Lanes of v whose byte lies in [lo, hi] set to all ones.
inline __m128i bytes_within(__m128i v, char lo, char hi) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d);
}
#endif

// Exactly 64 hexadecimal digits, of either case: a declared digest. Judged
// sixteen bytes at a time where the processor allows; a table's digests are
// many, and a byte at a time with three ranges each was most of their cost.
inline bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  const char* p = s.data();
  std::size_t n = s.size();
#if defined(__SSE2__)
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bit 5 folds A-F onto a-f; a digit already has it set and stays
    // outside a-f.
    const __m128i ok =
        _mm_or_si128(bytes_within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'f'), bytes_within(v, '0', '9'));
    if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
  }
#endif
  for (; n > 0; ++p, --n) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace nomvik_data::relation_internal
