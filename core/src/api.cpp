/*
 * Entry points that take JSON text, read it into typed documents and return either a bare status
 * or JSON text: fingerprints, plans, envelopes and builtin catalogs. Validators parse and discard
 * the document, so only the error path of NVD_ASSIGN matters. For schemas and relation tables, a
 * quick first pass answers only for input it can vouch for. Everything else goes to the exact
 * reader, which gives the verdict and its message. When one call takes several documents, they are
 * read in a fixed order, and the first one that fails decides the error.
 */
#include "nomvik_data/api.hpp"
#include "nomvik_data/adapter.hpp"
#include "nomvik_data/adapter_json.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/planner.hpp"
#include "nomvik_data/planner_json.hpp"
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/builtin_models_json.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"
#include "nomvik_data/manifest.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/parse_and_validate.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/string_set.hpp"
#include "relation_scan.hpp"
#include "schema_scan.hpp"

namespace nomvik_data::api {

// ---- dataset schema and builtin catalogs
Status validate_dataset_schema_json(std::string_view json) {
  // Valid schemas are judged by the first pass alone; the exact reader gives
  // every other verdict with its message.
  if (dataset_schema_surely_valid(json)) return ok_status();
  // The parsed schema is unused; the call is made for its error alone.
  NVD_ASSIGN([[maybe_unused]] DatasetSchema schema, parse_and_validate<DatasetSchema>(json));
  return ok_status();
}

// The builtin catalogs are serialized as they are; a write failure comes back as the Result's
// error.
Result<std::string> builtin_data_models_json() { return json::write_document(builtin_data_model_specs()); }

Result<std::string> builtin_representations_json() { return json::write_document(builtin_representations()); }

Result<std::string> builtin_adapter_registry_json() { return json::write_document(builtin_adapter_registry_spec()); }

Result<std::string> tabular_numeric_model_input_spec_json() {
  return json::write_document(tabular_numeric_model_input_spec());
}

// ---- model input specs, adapter registries, data plans
Status validate_model_input_spec_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] ModelInputSpec spec, parse_and_validate<ModelInputSpec>(json));
  return ok_status();
}

Status validate_adapter_registry_json(std::string_view json) {
  // Adapter registries have their own reader rather than parse_and_validate.
  NVD_ASSIGN([[maybe_unused]] AdapterRegistry registry, adapter_registry_from_json(json));
  return ok_status();
}

Status validate_data_plan_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] DataPlan plan, parse_and_validate<DataPlan>(json));
  return ok_status();
}
// ---- planning
Result<std::string> plan_model_input_json(std::string_view schema_json, std::string_view model_input_json,
                                          std::string_view adapter_registry_json, std::string_view request_json) {
  // With several bad inputs, the reported error is that of the first in this order: schema, spec,
  // registry, request.
  NVD_ASSIGN(DatasetSchema schema, parse_and_validate<DatasetSchema>(schema_json));
  NVD_ASSIGN(ModelInputSpec spec, parse_and_validate<ModelInputSpec>(model_input_json));
  NVD_ASSIGN(AdapterRegistry registry, adapter_registry_from_json(adapter_registry_json));
  // The request goes through read_document only, with no separate validation step here.
  NVD_ASSIGN(DataPlanRequest request, json::read_document<DataPlanRequest>(request_json));
  NVD_ASSIGN(DataPlan plan, plan_model_input(schema, spec, registry, request));
  return json::write_document(plan);
}
// ---- sample relations, fold sets, fingerprints
Result<std::string> dataset_schema_fingerprint_json(std::string_view json) {
  // The fast path yields a fingerprint only for a schema it surely accepts; otherwise a full parse
  // gives either the exact error or the fingerprint of the read schema.
  if (std::optional<std::string> fingerprint = dataset_schema_fingerprint_if_valid(json)) return *std::move(fingerprint);
  NVD_ASSIGN(DatasetSchema schema, parse_and_validate<DatasetSchema>(json));
  return schema_fingerprint_of_read(schema);
}

Result<std::string> data_plan_fingerprint_json(std::string_view json) {
  NVD_ASSIGN(DataPlan plan, parse_and_validate<DataPlan>(json));
  return data_plan_fingerprint_of_read(plan);
}

Status validate_sample_relation_table_json(std::string_view json) {
  // Valid tables are judged by the first pass alone; the exact reader gives
  // every other verdict with its message.
  if (relation_table_surely_valid(json)) return ok_status();
  return read_and_validate_sample_relation_table(json);
}

Result<std::string> sample_relation_table_fingerprint_json(std::string_view json) {
  // When the quick pass cannot vouch for the table, the fingerprint is computed from the document
  // itself, which also reports any fault.
  if (std::optional<std::string> fingerprint = relation_table_fingerprint_if_valid(json)) return *std::move(fingerprint);
  return sample_relation_fingerprint_of_document(json);
}

Status validate_fold_set_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] const ValidFoldSet fold_set, read_valid_fold_set(json));
  return ok_status();
}

Result<std::string> fold_set_fingerprint_json(std::string_view json) {
  std::optional<SortedSampleText> sorted;
  // The reader may fill sorted; it is passed on only when set, and nullptr otherwise.
  NVD_ASSIGN(const ValidFoldSet fold_set, read_valid_fold_set(json, sorted));
  return fold_set_fingerprint_of_read(fold_set, sorted ? &*sorted : nullptr);
}

Status validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                       std::string_view sample_relations_json) {
  return fold_set_against_table(fold_set_json, sample_relations_json);
}
// ---- coordinator envelopes and the contract manifest
Result<std::string> contract_manifest_json() { return json::to_json(contract_manifest()); }

Result<std::string> build_coordinator_data_plan_envelope_json(std::string_view schema_json,
                                                              std::string_view data_plan_json,
                                                              std::optional<std::string_view> sample_relations_json) {
  NVD_ASSIGN(DatasetSchema schema, parse_and_validate<DatasetSchema>(schema_json));
  NVD_ASSIGN(DataPlan plan, parse_and_validate<DataPlan>(data_plan_json));
  if (sample_relations_json) {
    // With a relation table, the envelope is built from that table's text, which is read there.
    return envelope_json_from_table_document(schema, std::move(plan), *sample_relations_json);
  }
  NVD_ASSIGN(CoordinatorDataPlanEnvelope envelope,
             CoordinatorDataPlanEnvelope::from_parts(schema, std::move(plan), nullptr, /*parts_validated=*/true));
  return json::write_document(envelope);
}

Status validate_coordinator_data_plan_envelope_json(std::string_view json) {
  // A read failure returns first; a read envelope is then judged by its own validate().
  NVD_ASSIGN(CoordinatorDataPlanEnvelope envelope, read_coordinator_envelope(json));
  return envelope.validate();
}

}  // namespace nomvik_data::api
