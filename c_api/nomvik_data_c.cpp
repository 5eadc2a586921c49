// The C library: each exported function turns its (pointer, length) pairs
// into views, calls one document operation and wraps its outcome into a
// nomvikdata_result. No C++ exception leaves this file: the only one the core
// can raise is running out of memory, which becomes a NULL result.
#include "nomvik_data.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvik_data/api.hpp"
#include "nomvik_data/error.hpp"

struct nomvikdata_result {
  bool ok = false;
  std::string text;  // output text, or the descriptor JSON
  std::string category;
  std::string code;
};

namespace {

namespace api = nomvik_data::api;
using nomvik_data::DataError;
using nomvik_data::Result;
using nomvik_data::Status;

// A C text argument as a view. A null pointer stands for the empty text only
// with length 0; otherwise the call fails before anything is read.
struct Text {
  const char* data;
  std::size_t length;
  const char* name;
};

std::optional<DataError> bad_argument(const Text& t) {
  if (t.data != nullptr || t.length == 0) return std::nullopt;
  return DataError::validation(std::string("argument `") + t.name + "` is a null pointer with a non-zero length");
}

std::string_view view(const Text& t) { return t.data == nullptr ? std::string_view() : std::string_view(t.data, t.length); }

nomvikdata_result* from_error(const DataError& error) {
  auto* r = new nomvikdata_result;
  r->ok = false;
  nomvik_data::DataErrorDescriptor d = error.descriptor();
  r->text = nomvik_data::descriptor_json(d);
  r->category = std::move(d.category);
  r->code = std::move(d.code);
  return r;
}

nomvikdata_result* from_outcome(Result<std::string>&& outcome) {
  if (!outcome.ok()) return from_error(outcome.error());
  auto* r = new nomvikdata_result;
  r->ok = true;
  r->text = std::move(outcome).value();
  return r;
}

nomvikdata_result* from_outcome(Status&& outcome) {
  if (!outcome.ok()) return from_error(outcome.error());
  auto* r = new nomvikdata_result;
  r->ok = true;
  return r;
}

// Checks the arguments, runs the operation on their views and wraps the
// outcome; every exported operation is one call of this.
template <class Op, class... Texts>
nomvikdata_result* call(Op op, Texts... texts) noexcept {
  try {
    for (const Text& t : {texts...}) {
      if (auto error = bad_argument(t)) return from_error(*error);
    }
    return from_outcome(op(view(texts)...));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (...) {
    // The core reports every failure as a value; anything else thrown is a
    // fault of this library, answered rather than let into C.
    try {
      return from_error(DataError::validation("internal error in the nomvik_data C library"));
    } catch (...) {
      return nullptr;
    }
  }
}

template <class Op>
nomvikdata_result* call0(Op op) noexcept {
  try {
    return from_outcome(op());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

int nomvikdata_result_ok(const nomvikdata_result* result) { return result != nullptr && result->ok ? 1 : 0; }

const char* nomvikdata_result_text(const nomvikdata_result* result, size_t* length) {
  if (result == nullptr) {
    if (length != nullptr) *length = 0;
    return "";
  }
  if (length != nullptr) *length = result->text.size();
  return result->text.c_str();
}

const char* nomvikdata_result_error_category(const nomvikdata_result* result) {
  return result == nullptr ? "" : result->category.c_str();
}

const char* nomvikdata_result_error_code(const nomvikdata_result* result) {
  return result == nullptr ? "" : result->code.c_str();
}

void nomvikdata_result_free(nomvikdata_result* result) { delete result; }

const char* nomvikdata_version(void) {
  // kVersion is a view of a literal, so its bytes end with a NUL.
  return nomvik_data::kVersion.data();
}

// ---- dataset schema and builtin catalogs
nomvikdata_result* nomvikdata_validate_dataset_schema_json(const char* json, size_t length) {
  return call(api::validate_dataset_schema_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_builtin_data_models_json(void) { return call0(api::builtin_data_models_json); }
nomvikdata_result* nomvikdata_builtin_representations_json(void) {
  return call0(api::builtin_representations_json);
}
nomvikdata_result* nomvikdata_builtin_adapter_registry_json(void) {
  return call0(api::builtin_adapter_registry_json);
}
nomvikdata_result* nomvikdata_tabular_numeric_model_input_spec_json(void) {
  return call0(api::tabular_numeric_model_input_spec_json);
}

// ---- model input specs, adapter registries, data plans
nomvikdata_result* nomvikdata_validate_model_input_spec_json(const char* json, size_t length) {
  return call(api::validate_model_input_spec_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_validate_adapter_registry_json(const char* json, size_t length) {
  return call(api::validate_adapter_registry_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_validate_data_plan_json(const char* json, size_t length) {
  return call(api::validate_data_plan_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_plan_model_input_json(const char* schema_json, size_t schema_length,
                                                    const char* model_input_json, size_t model_input_length,
                                                    const char* adapter_registry_json,
                                                    size_t adapter_registry_length, const char* request_json,
                                                    size_t request_length) {
  return call(api::plan_model_input_json, Text{schema_json, schema_length, "schema_json"},
              Text{model_input_json, model_input_length, "model_input_json"},
              Text{adapter_registry_json, adapter_registry_length, "adapter_registry_json"},
              Text{request_json, request_length, "request_json"});
}

// ---- fingerprints
nomvikdata_result* nomvikdata_dataset_schema_fingerprint_json(const char* json, size_t length) {
  return call(api::dataset_schema_fingerprint_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_data_plan_fingerprint_json(const char* json, size_t length) {
  return call(api::data_plan_fingerprint_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_sample_relation_table_fingerprint_json(const char* json, size_t length) {
  return call(api::sample_relation_table_fingerprint_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_fold_set_fingerprint_json(const char* json, size_t length) {
  return call(api::fold_set_fingerprint_json, Text{json, length, "json"});
}

// ---- sample relations and fold sets
nomvikdata_result* nomvikdata_validate_sample_relation_table_json(const char* json, size_t length) {
  return call(api::validate_sample_relation_table_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_validate_fold_set_json(const char* json, size_t length) {
  return call(api::validate_fold_set_json, Text{json, length, "json"});
}
nomvikdata_result* nomvikdata_validate_fold_set_against_sample_relations_json(const char* fold_set_json,
                                                                              size_t fold_set_length,
                                                                              const char* sample_relations_json,
                                                                              size_t sample_relations_length) {
  return call(api::validate_fold_set_against_sample_relations_json,
              Text{fold_set_json, fold_set_length, "fold_set_json"},
              Text{sample_relations_json, sample_relations_length, "sample_relations_json"});
}

// ---- coordinator envelopes and the contract manifest
nomvikdata_result* nomvikdata_contract_manifest_json(void) { return call0(api::contract_manifest_json); }

nomvikdata_result* nomvikdata_build_coordinator_data_plan_envelope_json(const char* schema_json,
                                                                        size_t schema_length,
                                                                        const char* data_plan_json,
                                                                        size_t data_plan_length,
                                                                        const char* sample_relations_json,
                                                                        size_t sample_relations_length) {
  auto build = [has_relations = sample_relations_json != nullptr](std::string_view schema, std::string_view plan,
                                                                    std::string_view relations) {
    return api::build_coordinator_data_plan_envelope_json(
        schema, plan, has_relations ? std::optional<std::string_view>(relations) : std::nullopt);
  };
  return call(build, Text{schema_json, schema_length, "schema_json"},
              Text{data_plan_json, data_plan_length, "data_plan_json"},
              // A null relation text means "no table"; its length is then
              // not looked at.
              Text{sample_relations_json, sample_relations_json ? sample_relations_length : 0,
                   "sample_relations_json"});
}
nomvikdata_result* nomvikdata_validate_coordinator_data_plan_envelope_json(const char* json, size_t length) {
  return call(api::validate_coordinator_data_plan_envelope_json, Text{json, length, "json"});
}

}  // extern "C"
