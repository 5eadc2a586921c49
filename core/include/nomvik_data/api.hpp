// The document-level operations behind the exported functions: each takes
// JSON texts, reads and validates them in a fixed order, runs one core
// operation and returns its output text (or nothing). They stop at the first
// failure. All are thread-safe: they share no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data::api {

inline constexpr std::string_view kVersion = "0.2.13";

// Reads the whole text into T, then runs T's own validation.
template <class T>
Result<T> parse_and_validate(std::string_view text) {
  auto r = json::read_document<T>(text);
  if (!r.ok()) return std::move(r).error();
  Status s = r.value().validate();
  if (!s.ok()) return std::move(s).error();
  return std::move(r).value();
}

// ---- dataset schema and builtin catalogs
// ---- model input specs, adapter registries, data plans
// ---- planning
// ---- sample relations, fold sets, fingerprints
// ---- coordinator envelopes and the contract manifest

}  // namespace nomvik_data::api
