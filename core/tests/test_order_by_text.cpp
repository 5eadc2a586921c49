// The order of positions by their texts decides the bytes of every
// fingerprint of a sorted list. It must equal a stable sort by byte order
// for short lists (sorted by comparisons) and long ones (sorted a byte at a
// time on each text's first eight bytes, then by whole texts where those
// agree): texts differing only past their eighth byte, a text and the same
// text with zero bytes after it, bytes above 0x7F, equal texts (kept in
// position order), empty texts, and lists already in order or reversed;
// with positions of the full width and of 32 bits.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/string_set.hpp"
#include "test_support.hpp"

namespace {

std::vector<std::size_t> stable_reference(const std::vector<std::string>& texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  return order;
}

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// A text from a small alphabet, so that equal first bytes (and whole equal
// texts) are common.
std::string drawn(Random& r, const std::string& alphabet, std::size_t max_len) {
  std::string s(r.next() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[r.next() % alphabet.size()];
  return s;
}

}  // namespace

int main() {
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string alphabet;  // drawn texts' bytes
    std::string common;    // before every drawn text
    std::size_t max_len;
  };
  const Case cases[] = {
      {"identifiers with one first letter", "0123456789", "o", 7},
      {"texts differing only past their eighth byte", "ab", "sample-0", 4},
      {"zero bytes inside and at the end", std::string("a\0b", 3), "", 10},
      {"bytes above 0x7F beside low ones", "\x01\x7F\x80\xFF", "", 9},
      {"many equal texts, empty ones among them", "xy", "", 2},
      {"one byte position varying", "0123456789abcdef", "abc", 1},
  };
  for (const Case& c : cases) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{255}, std::size_t{256},
                          std::size_t{3000}}) {
      Random r{0x9E3779B97F4A7C15ull ^ n};
      std::vector<std::string> texts;
      for (std::size_t k = 0; k < n; ++k) texts.push_back(c.common + drawn(r, c.alphabet, c.max_len));
      // A text and the same text followed by zero bytes have the same first
      // eight bytes as integers, and differ.
      if (n > 2) {
        texts[n / 2] = texts[0] + zero;
        texts[n - 1] = texts[0] + zero + zero;
      }
      const std::string where = std::string(c.name) + ", " + std::to_string(n) + " texts";
      const auto key = [&](std::size_t k) { return std::string_view(texts[k]); };
      const std::vector<std::size_t> want = stable_reference(texts);
      CHECK_MSG(nomvik_data::order_by_text(texts.size(), key) == want, where);
      // Asked for 32-bit positions, the same order.
      const std::vector<std::uint32_t> narrow = nomvik_data::order_by_text<std::uint32_t>(texts.size(), key);
      CHECK_MSG(std::equal(narrow.begin(), narrow.end(), want.begin(), want.end()), where + ", 32-bit positions");
      // The same texts already in order, and in the reverse order.
      std::vector<std::string> sorted = texts;
      std::stable_sort(sorted.begin(), sorted.end());
      std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
      for (const std::vector<std::string>* arranged : {&sorted, &reversed}) {
        const auto arranged_key = [&](std::size_t k) { return std::string_view((*arranged)[k]); };
        CHECK_MSG(nomvik_data::order_by_text(arranged->size(), arranged_key) == stable_reference(*arranged),
                  where + (arranged == &sorted ? ", in order" : ", reversed"));
      }
    }
  }
  return test_summary();
}
