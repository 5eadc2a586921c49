// The table of exported functions. Adding a function to the module is one
// entry here: its name, its parameters and the core call it makes. The call
// frame in module.cpp does everything else (binding, text conversion, errors,
// output), and the text signature is derived from the parameters.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nomvik_data/api.hpp"
#include "nomvik_data/error.hpp"

namespace nomvik_data::binding {

// Sizes both Args and each function's params array. plan_model_input_json uses all four slots, so
// a function with more parameters needs a larger value here.
inline constexpr std::size_t kMaxParams = 4;

// The arguments as borrowed UTF-8 texts; an absent optional argument (or
// None) is nullopt.
using Args = std::array<std::optional<std::string_view>, kMaxParams>;
// A text result, or nullopt for None.
using Outcome = Result<std::optional<std::string>>;

// The name is what text_signature prints. An optional parameter is printed with "=None", and its
// argument may be absent.
struct Param {
  const char* name = nullptr;
  bool optional = false;
};

// Only the first nparams entries of params are used, and the first nrequired of those are
// required. For example, build_coordinator_data_plan_envelope_json has 3 parameters, of which 2
// are required. The call receives Args indexed the same way as params.
struct FunctionSpec {
  const char* name;
  std::array<Param, kMaxParams> params;
  std::size_t nparams;
  std::size_t nrequired;
  Outcome (*call)(const Args&);
};

// Passes a core error through unchanged, or wraps the text in a filled optional, which stands for
// a text result.
inline Outcome text_result(Result<std::string> r) {
  if (!r.ok()) return std::move(r).error();
  return std::optional<std::string>(std::move(r).value());
}
// A successful Status becomes an empty optional, which stands for None.
inline Outcome none_result(Status s) {
  if (!s.ok()) return std::move(s).error();
  return std::optional<std::string>();
}

// "(json)", "()", "(schema_json, data_plan_json, sample_relations_json=None)".
inline std::string text_signature(const FunctionSpec& f) {
  // Traced for build_coordinator_data_plan_envelope_json: "(" then "schema_json", ",
  // data_plan_json", ", sample_relations_json" plus "=None" because that parameter is optional,
  // then ")".
  std::string s = "(";
  for (std::size_t k = 0; k < f.nparams; ++k) {
    if (k) s += ", ";
    s += f.params[k].name;
    if (f.params[k].optional) s += "=None";
  }
  return s + ")";
}

// The single parameter named "json", shared by every function that takes one document.
inline constexpr Param kJson[] = {{"json"}};

// Registration order is the module's __all__ order.
inline constexpr std::array kFunctions = {
    FunctionSpec{"version", {}, 0, 0,
                 [](const Args&) -> Outcome { return std::optional<std::string>(std::string(api::kVersion)); }},
    FunctionSpec{"contract_manifest_json", {}, 0, 0,
                 [](const Args&) -> Outcome { return text_result(api::contract_manifest_json()); }},
    FunctionSpec{"builtin_data_models_json", {}, 0, 0,
                 [](const Args&) -> Outcome { return text_result(api::builtin_data_models_json()); }},
    FunctionSpec{"builtin_representations_json", {}, 0, 0,
                 [](const Args&) -> Outcome { return text_result(api::builtin_representations_json()); }},
    FunctionSpec{"builtin_adapter_registry_json", {}, 0, 0,
                 [](const Args&) -> Outcome { return text_result(api::builtin_adapter_registry_json()); }},
    FunctionSpec{"tabular_numeric_model_input_spec_json", {}, 0, 0,
                 [](const Args&) -> Outcome { return text_result(api::tabular_numeric_model_input_spec_json()); }},
    FunctionSpec{"validate_dataset_schema_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_dataset_schema_json(*a[0])); }},
    FunctionSpec{"dataset_schema_fingerprint_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return text_result(api::dataset_schema_fingerprint_json(*a[0])); }},
    FunctionSpec{"validate_model_input_spec_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_model_input_spec_json(*a[0])); }},
    FunctionSpec{"validate_adapter_registry_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_adapter_registry_json(*a[0])); }},
    FunctionSpec{"plan_model_input_json",
                 {Param{"schema_json"}, Param{"model_input_json"}, Param{"adapter_registry_json"}, Param{"request_json"}},
                 4, 4,
                 [](const Args& a) -> Outcome {
                   // Dereferencing each a[k] relies on the call frame having bound all four
                   // required arguments.
                   return text_result(api::plan_model_input_json(*a[0], *a[1], *a[2], *a[3]));
                 }},
    FunctionSpec{"validate_data_plan_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_data_plan_json(*a[0])); }},
    FunctionSpec{"data_plan_fingerprint_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return text_result(api::data_plan_fingerprint_json(*a[0])); }},
    FunctionSpec{"validate_sample_relation_table_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_sample_relation_table_json(*a[0])); }},
    FunctionSpec{"sample_relation_table_fingerprint_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return text_result(api::sample_relation_table_fingerprint_json(*a[0])); }},
    FunctionSpec{"validate_fold_set_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return none_result(api::validate_fold_set_json(*a[0])); }},
    FunctionSpec{"fold_set_fingerprint_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome { return text_result(api::fold_set_fingerprint_json(*a[0])); }},
    FunctionSpec{"validate_fold_set_against_sample_relations_json", {Param{"fold_set_json"}, Param{"sample_relations_json"}}, 2, 2,
                 [](const Args& a) -> Outcome {
                   // Both documents are required, so both slots are dereferenced.
                   return none_result(api::validate_fold_set_against_sample_relations_json(*a[0], *a[1]));
                 }},
    FunctionSpec{"build_coordinator_data_plan_envelope_json",
                 {Param{"schema_json"}, Param{"data_plan_json"}, Param{"sample_relations_json", true}}, 3, 2,
                 [](const Args& a) -> Outcome {
                   // The optional third argument is passed as the optional itself, so an absent
                   // argument or None reaches the core as nullopt rather than being dereferenced.
                   return text_result(api::build_coordinator_data_plan_envelope_json(*a[0], *a[1], a[2]));
                 }},
    FunctionSpec{"validate_coordinator_data_plan_envelope_json", {kJson[0]}, 1, 1,
                 [](const Args& a) -> Outcome {
                   return none_result(api::validate_coordinator_data_plan_envelope_json(*a[0]));
                 }},
};

}  // namespace nomvik_data::binding
