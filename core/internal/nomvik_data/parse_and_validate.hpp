// Reading a whole document into its record and running the record's own
// validation: the first step of most document operations.
#pragma once

#include <string_view>
#include <utility>

#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data::api {

// Reads the whole text into T, then runs T's own validation.
template <class T>
Result<T> parse_and_validate(std::string_view text) {
  auto r = json::read_document<T>(text);
  if (!r.ok()) return std::move(r).error();
  Status s = r.value().validate();
  if (!s.ok()) return std::move(s).error();
  return std::move(r).value();
}

}  // namespace nomvik_data::api
