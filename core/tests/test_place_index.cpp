// The index of a list's texts by place: every text is found at its first
// place however the table grew, a repeated text answers the place of its
// first listing, and a text not listed (a prefix or an extension of a listed
// one, the empty text, a text differing in one byte) is not found.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/string_set.hpp"
#include "test_support.hpp"

namespace {

using nomvik_data::hash_bytes;
using nomvik_data::PlaceIndex;

struct Case {
  const char* name;
  std::vector<std::string> texts;  // listed in this order
  std::vector<std::string> absent;
};

std::vector<std::string> numbered(const char* prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The place an index must answer for each text: its first listing.
std::map<std::string_view, std::uint32_t> first_places(const std::vector<std::string_view>& keys) {
  std::map<std::string_view, std::uint32_t> first;
  for (std::size_t k = 0; k < keys.size(); ++k) first.emplace(keys[k], static_cast<std::uint32_t>(k));
  return first;
}

void run(const Case& c, bool reserved) {
  const std::string label = std::string(c.name) + (reserved ? " (reserved)" : " (grown)");
  std::vector<std::string_view> keys(c.texts.begin(), c.texts.end());
  const std::map<std::string_view, std::uint32_t> first = first_places(keys);
  PlaceIndex index;
  if (reserved) index.reserve(keys.size(), keys);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::uint32_t earlier = index.insert_hashed(static_cast<std::uint32_t>(k), hash_bytes(keys[k]), keys);
    const std::uint32_t expected = first.at(keys[k]);
    CHECK_MSG(earlier == (expected == k ? PlaceIndex::kNone : expected),
              label + ": insertion of place " + std::to_string(k) + " answered " + std::to_string(earlier));
  }
  // Moved, as a fold set moves with its index: nothing in the table may
  // point into the object it was built in.
  PlaceIndex moved(std::move(index));
  for (std::string_view text : keys) {
    const std::uint32_t found = moved.find(text, keys);
    CHECK_MSG(found == first.at(text), label + ": `" + std::string(text) + "` found at " + std::to_string(found));
  }
  for (const std::string& text : c.absent)
    CHECK_MSG(moved.find(text, keys) == PlaceIndex::kNone, label + ": absent `" + text + "` was found");
  CHECK_MSG(PlaceIndex().find("s0", keys) == PlaceIndex::kNone, label + ": an empty index found a text");
}

}  // namespace

int main() {
  const std::vector<std::string> many = numbered("s", 5000);
  const Case cases[] = {
      {"one text", {"s0"}, {"", "s", "s00", "t0"}},
      {"prefixes of one another", {"a", "ab", "abc", "abcdefgh", "abcdefghi"}, {"abcd", "abcdefg", "abcdefghij", "b"}},
      {"the empty text listed", {"", "x"}, {"y", "xx"}},
      {"repeats answer the first place", {"s1", "s2", "s1", "s3", "s2", "s1"}, {"s0", "s4"}},
      {"long texts differing in one byte",
       {std::string(128, 'q'), std::string(127, 'q') + 'r', 'r' + std::string(127, 'q')},
       {std::string(129, 'q'), std::string(64, 'q') + 'r' + std::string(63, 'q')}},
      // Past several doublings of the table, each repeated later in the list.
      {"thousands, then all again", joined(many, many), {"s5000", "s-1", "S0", "s01"}},
  };
  for (const Case& c : cases) {
    run(c, false);
    run(c, true);
  }
  return test_summary();
}
