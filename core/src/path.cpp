#include "nomvik_data/path.hpp"

#include "nomvik_data/json.hpp"
#include "nomvik_data/text.hpp"

namespace nomvik_data {

namespace {

bool is_plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A name read from a text the reader never checked for UTF-8 may hold any
// bytes; the path is shown to people and handed to Python as text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size();) {
    const std::size_t len = utf8_char_length(s, k);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++k;
    } else {
      out.append(s.substr(k, len));
      k += len;
    }
  }
  return out;
}

}  // namespace

std::string JsonPath::text() const {
  json::Writer w;
  w.raw('$');
  for (const PathStep& step : steps) {
    if (step.is_index) {
      w.raw('[');
      w.u64(step.index);
      w.raw(']');
    } else if (is_plain_name(step.name)) {
      w.raw('.');
      w.raw(step.name);
    } else {
      w.raw('[');
      w.string(valid_utf8(step.name));
      w.raw(']');
    }
  }
  return w.take();
}

}  // namespace nomvik_data
