/*
 * Builds the JSON manifest that describes the library's contract surface. Fixed constexpr tables
 * hold the contract ids, capability names, Python export names, C ABI symbols and the fingerprint
 * of the shared fold-set fixture. contract_manifest copies them into one object. The WebAssembly
 * export list is not kept as its own table: it is derived from the Python list by replacing the
 * first entry.
 */
#include "nomvik_data/manifest.hpp"

#include <array>
#include <string_view>

#include "nomvik_data/api.hpp"

namespace nomvik_data {

namespace {

// Each id becomes an object with version 1, in this order. The declared size must match the count:
// any slots left over would be empty views and would be emitted as empty ids.
constexpr std::array<std::string_view, 10> kContracts = {
    "dataset_schema",        "model_input_spec", "adapter_registry",        "data_plan",
    "sample_relation_table", "fold_set",         "coordinator_data_plan_envelope",
    "feature_fusion_selector", "coordinator_branch_view", "fitted_adapter_ref"};

constexpr std::array<std::string_view, 8> kCapabilities = {
    "validate_json_contracts",     "fingerprint_json_contracts",
    "plan_model_input",            "build_coordinator_data_plan_envelope",
    "validate_fold_set_against_sample_relations", "orlith_core_schema_fields",
    "builtin_data_models",         "structured_error_descriptors"};

// The Python module's functions in registration order. The WebAssembly
// binding exports the same operations under the same names, except that its
// version function carries the package prefix.
constexpr std::array<std::string_view, 20> kPythonExports = {
    "version",
    "contract_manifest_json",
    "builtin_data_models_json",
    "builtin_representations_json",
    "builtin_adapter_registry_json",
    "tabular_numeric_model_input_spec_json",
    "validate_dataset_schema_json",
    "dataset_schema_fingerprint_json",
    "validate_model_input_spec_json",
    "validate_adapter_registry_json",
    "plan_model_input_json",
    "validate_data_plan_json",
    "data_plan_fingerprint_json",
    "validate_sample_relation_table_json",
    "sample_relation_table_fingerprint_json",
    "validate_fold_set_json",
    "fold_set_fingerprint_json",
    "validate_fold_set_against_sample_relations_json",
    "build_coordinator_data_plan_envelope_json",
    "validate_coordinator_data_plan_envelope_json"};

constexpr std::string_view kWasmVersionExport = "nomvik_data_version";

constexpr std::array<std::string_view, 6> kCAbiSymbols = {
    "nomvikdata_schema_fingerprint_json",
    "nomvikdata_fold_set_validate_json",
    "nomvikdata_fold_set_fingerprint_json",
    "nomvikdata_fold_set_validate_against_relations_json",
    "nomvikdata_aggregation_policy_validate_json",
    "nomvikdata_coordinator_multi_target_arrow_json"};

// The fingerprint of the shared fold-set fixture that every binding's tests
// check against.
constexpr std::string_view kFoldSetFixtureFingerprint =
    "54d3185d6c628ef0df848828a8d8ae650222a283a78bbd3ab3bc2256f222c05c";

// Copies the views into a JSON array in table order. N is deduced from the table passed in, so
// each table keeps its own size.
template <std::size_t N>
json::Value string_array(const std::array<std::string_view, N>& items) {
  json::Array out;
  out.reserve(N);
  for (std::string_view s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Builds a fresh object on each call from the constant tables, so every call gives the same
// manifest for a given api::kVersion.
json::Value contract_manifest() {
  json::Value m = json::Object{};
  m.set("schema_version", json::Value(1u));
  m.set("crate", "nomvik-data");
  m.set("package", "nomvik-data");
  m.set("version", api::kVersion);
  m.set("surface", "json-contract-bindings");

  json::Array contracts;
  contracts.reserve(kContracts.size());
  for (std::string_view id : kContracts) {
    json::Value contract = json::Object{};
    contract.set("id", id);
    contract.set("version", json::Value(1u));
    contracts.push_back(std::move(contract));
  }
  m.set("contracts", std::move(contracts));
  m.set("capabilities", string_array(kCapabilities));

  json::Value shared = json::Object{};
  shared.set("fold_set_fixture_fingerprint", kFoldSetFixtureFingerprint);
  m.set("shared", std::move(shared));

  m.set("python_exports", string_array(kPythonExports));
  // Starts as a full copy of the Python list, so both lists keep the same length and order.
  json::Value wasm = string_array(kPythonExports);
  // Only element 0 is swapped, which is why "version" must stay first in kPythonExports.
  wasm.as_array().front() = json::Value(kWasmVersionExport);
  m.set("wasm_exports", std::move(wasm));
  m.set("c_abi_symbols", string_array(kCAbiSymbols));
  return m;
}

}  // namespace nomvik_data
