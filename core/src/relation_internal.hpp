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

}  // namespace nomvik_data::relation_internal
