#include "nomvik_data/path.hpp"

#include <cstdint>

#include "nomvik_data/json.hpp"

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

// The length of the well-formed UTF-8 sequence starting at s[at], or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// A name read from a text the reader never checked for UTF-8 may hold any
// bytes; the path is shown to people and handed to Python as text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size();) {
    const std::size_t len = utf8_length(s, k);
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
