// The JSON forms of the builtin data model catalog entries (written only): the
// member tables and enumeration names the reader and writer are driven by.
// Internal: only sources that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/adapter_json.hpp"
#include "nomvik_data/builtin_models.hpp"

namespace nomvik_data::json {

// Only ever written.
template <>
struct RecordInfo<BuiltinDataModelSpec> {
  using R = BuiltinDataModelSpec;
  static constexpr std::string_view name = "BuiltinDataModelSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("key", &R::key), member("modality", &R::modality),
                                                  member("representation", &R::representation));
};

}  // namespace nomvik_data::json
