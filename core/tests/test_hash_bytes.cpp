// The hash of a text reads its last (under eight) bytes in a few overlapping
// loads; it must hash every text exactly as copying those bytes into a
// zeroed word does, for every short length and every byte value (a byte
// above 0x7F must not spread its sign into the bytes above it).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "nomvik_data/string_set.hpp"
#include "test_support.hpp"

namespace {

std::uint64_t copied_word(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// The hash as written with the tail copied into a zeroed word.
std::uint64_t copied_hash(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (s.size() * kMul);
  std::size_t at = 0;
  for (; s.size() - at >= 8; at += 8) {
    h = (h ^ copied_word(s.data() + at, 8)) * kMul;
    h ^= h >> 29;
  }
  if (at < s.size()) {
    h = (h ^ copied_word(s.data() + at, s.size() - at)) * kMul;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

int main() {
  const bool little_endian = [] {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }();
  // Byte patterns: distinct bytes (a misplaced byte shows), high bytes, and
  // zero bytes inside the text (not to be confused with the padding).
  const std::string patterns[] = {
      std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"),
      std::string(44, '\xFF'),
      std::string("\x80\x01\xFE\x7F\x00\x90\xC3\xA9\x00\x00\xE2\x80\x83\x01\x02\x03\x04\x05\x06\x07\x08", 21),
      std::string("o1s2g3-_.x"),
  };
  for (const std::string& pattern : patterns) {
    for (std::size_t from = 0; from < 3 && from < pattern.size(); ++from) {
      for (std::size_t n = 0; from + n <= pattern.size(); ++n) {
        const std::string_view s(pattern.data() + from, n);
        const std::string where = "length " + std::to_string(n) + " from " + std::to_string(from);
        if (n < 8) {
          const std::uint64_t fast = nomvik_data::load_short(s.data(), n);
          if (little_endian) CHECK_MSG(fast == copied_word(s.data(), n), "load_short, " + where);
          CHECK_MSG(n == 0 ? fast == 0 : (fast >> (8 * n)) == 0, "load_short leaves the bytes above zero, " + where);
        }
        if (little_endian) CHECK_MSG(nomvik_data::hash_bytes(s) == copied_hash(s), "hash_bytes, " + where);
        // Equal texts hash equally wherever they sit.
        const std::string copy(s);
        CHECK_MSG(nomvik_data::hash_bytes(copy) == nomvik_data::hash_bytes(s), "hash of a copy, " + where);
      }
    }
  }
  return test_summary();
}
