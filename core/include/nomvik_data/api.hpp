// The document-level operations behind the exported functions: each takes
// JSON texts, reads and validates them in a fixed order, runs one core
// operation and returns its output text (or nothing). They stop at the first
// failure. All are thread-safe: they share no state.
//
// Cost: each call reads its texts, holds the records it read for the length of
// the call and frees them before returning; what each check and fingerprint
// costs is said in the header of its records. Threads: large relation sets,
// envelopes and columnar tables may be judged on a second thread the call
// starts and joins; a call that cannot have one runs inline with the same
// result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nomvik_data/error.hpp"
#include "nomvik_data/version.hpp"

namespace nomvik_data::api {

using nomvik_data::kVersion;

// ---- dataset schema and builtin catalogs
Status validate_dataset_schema_json(std::string_view json);
// The catalogs, rebuilt on every call: two calls give identical texts.
Result<std::string> builtin_data_models_json();
Result<std::string> builtin_representations_json();
// The builtin adapter registry (in its fixed order) and the tabular model
// input spec, as documents the planner reads unchanged.
Result<std::string> builtin_adapter_registry_json();
Result<std::string> tabular_numeric_model_input_spec_json();
// ---- model input specs, adapter registries, data plans
Status validate_model_input_spec_json(std::string_view json);
// Builds the registry (validating every adapter, rejecting repeated ids) and
// drops it.
Status validate_adapter_registry_json(std::string_view json);
Status validate_data_plan_json(std::string_view json);
// ---- planning
// Reads, in this order, the schema (+ validation), the model input spec
// (+ validation), the registry (built and validated) and the request (read
// only: the planner judges it), then plans; the first failure ends the call.
Result<std::string> plan_model_input_json(std::string_view schema_json, std::string_view model_input_json,
                                          std::string_view adapter_registry_json, std::string_view request_json);
// ---- sample relations, fold sets, fingerprints
Result<std::string> dataset_schema_fingerprint_json(std::string_view json);
Result<std::string> data_plan_fingerprint_json(std::string_view json);
Status validate_sample_relation_table_json(std::string_view json);
Result<std::string> sample_relation_table_fingerprint_json(std::string_view json);
Status validate_fold_set_json(std::string_view json);
Result<std::string> fold_set_fingerprint_json(std::string_view json);
// The fold set is read and validated before the table is read at all.
Status validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                       std::string_view sample_relations_json);
// ---- coordinator envelopes and the contract manifest
// The contract manifest, written compactly (members sorted at every level).
Result<std::string> contract_manifest_json();
// Reads, in this order, the schema (+ validation), the plan (+ validation)
// and, when given, the sample relation table (+ validation), then builds the
// version-1 envelope.
Result<std::string> build_coordinator_data_plan_envelope_json(std::string_view schema_json,
                                                              std::string_view data_plan_json,
                                                              std::optional<std::string_view> sample_relations_json);
// Reads the envelope (with its version rules, failing as a reading error)
// and runs its validation.
Status validate_coordinator_data_plan_envelope_json(std::string_view json);

}  // namespace nomvik_data::api
