#include "nomvik_data/api.hpp"
#include "nomvik_data/adapter.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/relation.hpp"

namespace nomvik_data::api {

// ---- dataset schema and builtin catalogs
Status validate_dataset_schema_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] DatasetSchema schema, parse_and_validate<DatasetSchema>(json));
  return ok_status();
}

Result<std::string> builtin_data_models_json() { return json::write_document(builtin_data_model_specs()); }

Result<std::string> builtin_representations_json() { return json::write_document(builtin_representations()); }

// ---- model input specs, adapter registries, data plans
Status validate_model_input_spec_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] ModelInputSpec spec, parse_and_validate<ModelInputSpec>(json));
  return ok_status();
}

Status validate_adapter_registry_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] AdapterRegistry registry, adapter_registry_from_json(json));
  return ok_status();
}

Status validate_data_plan_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] DataPlan plan, parse_and_validate<DataPlan>(json));
  return ok_status();
}
// ---- planning
// ---- sample relations, fold sets, fingerprints
Result<std::string> dataset_schema_fingerprint_json(std::string_view json) {
  NVD_ASSIGN(DatasetSchema schema, parse_and_validate<DatasetSchema>(json));
  return schema_fingerprint(schema);
}

Result<std::string> data_plan_fingerprint_json(std::string_view json) {
  NVD_ASSIGN(DataPlan plan, parse_and_validate<DataPlan>(json));
  return data_plan_fingerprint(plan);
}

Status validate_sample_relation_table_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] SampleRelationTable table, parse_and_validate<SampleRelationTable>(json));
  return ok_status();
}

Result<std::string> sample_relation_table_fingerprint_json(std::string_view json) {
  NVD_ASSIGN(SampleRelationTable table, parse_and_validate<SampleRelationTable>(json));
  return sample_relation_fingerprint(table);
}

Status validate_fold_set_json(std::string_view json) {
  NVD_ASSIGN([[maybe_unused]] FoldSet fold_set, parse_and_validate<FoldSet>(json));
  return ok_status();
}

Result<std::string> fold_set_fingerprint_json(std::string_view json) {
  NVD_ASSIGN(FoldSet fold_set, parse_and_validate<FoldSet>(json));
  return fold_set_fingerprint(fold_set);
}

Status validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                       std::string_view sample_relations_json) {
  NVD_ASSIGN(FoldSet fold_set, parse_and_validate<FoldSet>(fold_set_json));
  NVD_ASSIGN(SampleRelationTable table, parse_and_validate<SampleRelationTable>(sample_relations_json));
  return table.validate_fold_set(fold_set);
}
// ---- coordinator envelopes and the contract manifest

}  // namespace nomvik_data::api
