#include "nomvik_data/ids.hpp"

namespace nomvik_data {

namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;

bool allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Status validate_identifier(std::string_view text) {
  if (text.empty()) return DataError::invalid_identifier(std::string(), "identifier is empty");
  // The length is judged before the characters, so an over-long text with bad
  // characters reports its length.
  if (text.size() > kMaxIdentifierBytes)
    return DataError::invalid_identifier(std::string(text), "identifier is longer than 128 bytes");
  for (unsigned char c : text) {
    if (!allowed(c)) return DataError::invalid_identifier(std::string(text), "identifier contains unsupported characters");
  }
  return ok_status();
}

}  // namespace nomvik_data
