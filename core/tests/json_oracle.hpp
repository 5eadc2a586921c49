// Plain, byte-at-a-time statements of what the JSON writer must produce, for
// tests and fuzz targets to hold the optimised writer against.
#pragma once

#include <string>
#include <string_view>

namespace json_oracle {

// What the writer must make of a string: quote and backslash escaped, the
// short escapes where they exist, other control characters as \u00xx in
// lower case, every other byte as it stands.
inline std::string escaped_string(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace json_oracle
