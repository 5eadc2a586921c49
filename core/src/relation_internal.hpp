// What the relation table's and the fold set's sources share. Internal to
// the library.
#pragma once

#include <string>
#include <string_view>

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

// Exactly 64 hexadecimal digits, of either case: a declared digest.
inline bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace nomvik_data::relation_internal
