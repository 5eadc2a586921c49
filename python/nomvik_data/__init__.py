"""Data contracts for machine-learning pipelines.

Validation verdicts with exact error descriptors, SHA-256 content
fingerprints, adapter data plans and fold-leakage checks, all over JSON
documents. Every function takes JSON text and returns JSON text, a
fingerprint string or None; failures raise one of the four exception classes.

The names below are the extension module's own objects, imported as they
are: calling them through this package costs nothing extra.
"""

from _nomvik_data import (
    NomvikDataCompatibilityError as NomvikDataCompatibilityError,
    NomvikDataContractError as NomvikDataContractError,
    NomvikDataError as NomvikDataError,
    NomvikDataValidationError as NomvikDataValidationError,
    build_coordinator_data_plan_envelope_json as build_coordinator_data_plan_envelope_json,
    builtin_adapter_registry_json as builtin_adapter_registry_json,
    builtin_data_models_json as builtin_data_models_json,
    builtin_representations_json as builtin_representations_json,
    contract_manifest_json as contract_manifest_json,
    data_plan_fingerprint_json as data_plan_fingerprint_json,
    dataset_schema_fingerprint_json as dataset_schema_fingerprint_json,
    fold_set_fingerprint_json as fold_set_fingerprint_json,
    plan_model_input_json as plan_model_input_json,
    sample_relation_table_fingerprint_json as sample_relation_table_fingerprint_json,
    tabular_numeric_model_input_spec_json as tabular_numeric_model_input_spec_json,
    validate_adapter_registry_json as validate_adapter_registry_json,
    validate_coordinator_data_plan_envelope_json as validate_coordinator_data_plan_envelope_json,
    validate_data_plan_json as validate_data_plan_json,
    validate_dataset_schema_json as validate_dataset_schema_json,
    validate_fold_set_against_sample_relations_json as validate_fold_set_against_sample_relations_json,
    validate_fold_set_json as validate_fold_set_json,
    validate_model_input_spec_json as validate_model_input_spec_json,
    validate_sample_relation_table_json as validate_sample_relation_table_json,
    version as version,
)

# The extension's registration order, kept literally so that tools reading
# this file (and `from nomvik_data import *`) see the same list.
__all__ = [
    "NomvikDataError",
    "NomvikDataValidationError",
    "NomvikDataContractError",
    "NomvikDataCompatibilityError",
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
    "validate_coordinator_data_plan_envelope_json",
]

__version__: str = version()
