/* nomvik_data: data contracts for machine-learning pipelines, for C callers.
 *
 * What it is for: each function below is one document operation. It takes
 * JSON documents as UTF-8 text with their lengths (no terminating NUL
 * needed), reads and validates them in a fixed order, runs one operation and
 * returns a result that holds either the output text or, on failure, the
 * error descriptor JSON: {"category":...,"code":...,"severity":"error",
 * "message":...,"remediation_hint":...,"context":{...}}. The first failure
 * ends the call.
 *
 * What it costs: every call reads its documents in full and allocates its
 * result; nothing is cached between calls.
 *
 * Thread safety: every function may be called from any number of threads at
 * once; the library keeps no state. A result belongs to the caller, who frees
 * it with nomvikdata_result_free exactly once; the texts it returns live as
 * long as the result.
 *
 * A function returns NULL only when memory for the result could not be had.
 */
#ifndef NOMVIK_DATA_H
#define NOMVIK_DATA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NOMVIKDATA_API __attribute__((visibility("default")))
#else
#define NOMVIKDATA_API
#endif

typedef struct nomvikdata_result nomvikdata_result;

/* 1 when the operation succeeded, 0 when it failed. */
NOMVIKDATA_API int nomvikdata_result_ok(const nomvikdata_result* result);
/* On success the output text (empty for the validate functions, which
 * produce none); on failure the error descriptor JSON. NUL-terminated; its
 * length in bytes is stored in *length when length is not NULL. */
NOMVIKDATA_API const char* nomvikdata_result_text(const nomvikdata_result* result, size_t* length);
/* On failure the descriptor's category ("validation", "data",
 * "compatibility" or "runtime") and code (e.g. "data_contract_validation");
 * empty texts on success. */
NOMVIKDATA_API const char* nomvikdata_result_error_category(const nomvikdata_result* result);
NOMVIKDATA_API const char* nomvikdata_result_error_code(const nomvikdata_result* result);
/* Releases a result; NULL is accepted and ignored. */
NOMVIKDATA_API void nomvikdata_result_free(nomvikdata_result* result);

/* The library version, e.g. "0.2.13"; a static text. */
NOMVIKDATA_API const char* nomvikdata_version(void);

/* A text argument given as NULL with a non-zero length fails the call with a
 * "data_contract_validation" error; NULL with length 0 is the empty text. */

/* ---- dataset schema and builtin catalogs */
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_dataset_schema_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_builtin_data_models_json(void);
NOMVIKDATA_API nomvikdata_result* nomvikdata_builtin_representations_json(void);
NOMVIKDATA_API nomvikdata_result* nomvikdata_builtin_adapter_registry_json(void);
NOMVIKDATA_API nomvikdata_result* nomvikdata_tabular_numeric_model_input_spec_json(void);

/* ---- model input specs, adapter registries, data plans */
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_model_input_spec_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_adapter_registry_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_data_plan_json(const char* json, size_t length);
/* Reads the schema, the model input spec, the registry and the request, in
 * this order, and returns the data plan. */
NOMVIKDATA_API nomvikdata_result* nomvikdata_plan_model_input_json(const char* schema_json, size_t schema_length,
                                                                   const char* model_input_json,
                                                                   size_t model_input_length,
                                                                   const char* adapter_registry_json,
                                                                   size_t adapter_registry_length,
                                                                   const char* request_json, size_t request_length);

/* ---- fingerprints: 64 lower-case hexadecimal digits */
NOMVIKDATA_API nomvikdata_result* nomvikdata_dataset_schema_fingerprint_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_data_plan_fingerprint_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_sample_relation_table_fingerprint_json(const char* json,
                                                                                   size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_fold_set_fingerprint_json(const char* json, size_t length);

/* ---- sample relations and fold sets */
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_sample_relation_table_json(const char* json, size_t length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_fold_set_json(const char* json, size_t length);
/* The fold set is read and validated before the table is read at all. */
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_fold_set_against_sample_relations_json(
    const char* fold_set_json, size_t fold_set_length, const char* sample_relations_json,
    size_t sample_relations_length);

/* ---- coordinator envelopes and the contract manifest */
NOMVIKDATA_API nomvikdata_result* nomvikdata_contract_manifest_json(void);
/* sample_relations_json NULL: an envelope without relations. */
NOMVIKDATA_API nomvikdata_result* nomvikdata_build_coordinator_data_plan_envelope_json(
    const char* schema_json, size_t schema_length, const char* data_plan_json, size_t data_plan_length,
    const char* sample_relations_json, size_t sample_relations_length);
NOMVIKDATA_API nomvikdata_result* nomvikdata_validate_coordinator_data_plan_envelope_json(const char* json,
                                                                                         size_t length);

#ifdef __cplusplus
}
#endif

#endif /* NOMVIK_DATA_H */
