#include "nomvik_data/ids.hpp"

#include <array>

namespace nomvik_data {

namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;

constexpr std::array<bool, 256> make_allowed() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  return t;
}
constexpr std::array<bool, 256> kAllowed = make_allowed();

constexpr std::string_view kEmpty = "identifier is empty";
constexpr std::string_view kTooLong = "identifier is longer than 128 bytes";
constexpr std::string_view kBadCharacters = "identifier contains unsupported characters";

}  // namespace

std::string_view identifier_fault(std::string_view text) {
  if (text.empty()) return kEmpty;
  // The length is judged before the characters, so an over-long text with bad
  // characters reports its length.
  if (text.size() > kMaxIdentifierBytes) return kTooLong;
  for (unsigned char c : text) {
    if (!kAllowed[c]) return kBadCharacters;
  }
  return {};
}

Status validate_identifier(std::string_view text) {
  std::string_view reason = identifier_fault(text);
  if (reason.empty()) return ok_status();
  // The reasons are literals, so their views are terminated.
  return DataError::invalid_identifier(std::string(text), reason.data());
}

}  // namespace nomvik_data
