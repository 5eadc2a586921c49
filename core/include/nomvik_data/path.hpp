// JsonPath: a place in a JSON document, kept as data (member names and
// element indices) and rendered only when someone asks for the text.
//
// Cost: a path holds one small record per step; the text is built only by
// text(). A plain value: thread-safe for reading.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nomvik_data {

// One step down into a document: a member of an object or an element of an
// array.
struct PathStep {
  PathStep(const char* member) : name(member) {}
  PathStep(std::string_view member) : name(member) {}
  PathStep(const std::string& member) : name(member) {}
  PathStep(std::size_t element) : index(element), is_index(true) {}

  std::string name;
  std::size_t index = 0;
  bool is_index = false;

  bool operator==(const PathStep&) const = default;
};

// The steps from the document's root; no steps is the root itself.
struct JsonPath {
  std::vector<PathStep> steps;

  JsonPath() = default;
  JsonPath(std::initializer_list<PathStep> s) : steps(s) {}

  // `$`, then `.name` for a member whose name is a plain identifier (a
  // letter or `_`, then letters, digits or `_`), `["..."]` for any other
  // name (escaped as the JSON writer escapes strings; bytes that are not
  // UTF-8 become U+FFFD so that the text is always valid UTF-8), `[i]` for
  // an element.
  std::string text() const;

  bool operator==(const JsonPath&) const = default;
};

}  // namespace nomvik_data
