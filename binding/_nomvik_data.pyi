"""Type stubs for the _nomvik_data extension module.

Every function takes JSON text and returns JSON text, a fingerprint (64
lower-case hexadecimal digits) or None. Failures raise NomvikDataError or one
of its three subclasses, chosen by the error descriptor's category.
"""

from typing import Any, Final

__all__: Final = [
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

class NomvikDataError(Exception):
    """Raised for "runtime" descriptors; base of the three classes below.

    Instances raised by the library carry the descriptor's members; a bare
    fallback instance (raised when building the full one failed) has only
    its message.
    """

    category: str
    code: str
    severity: str
    remediation_hint: str
    context: dict[str, Any]
    context_json: str
    descriptor_json: str

class NomvikDataValidationError(NomvikDataError):
    """Category "validation": an identifier that breaks the grammar."""

class NomvikDataContractError(NomvikDataError):
    """Category "data": a contract rule failed, or a fold set leaks."""

class NomvikDataCompatibilityError(NomvikDataError):
    """Category "compatibility": unreadable JSON or a fingerprint mismatch."""

def version() -> str: ...
def contract_manifest_json() -> str: ...
def builtin_data_models_json() -> str: ...
def builtin_representations_json() -> str: ...
def builtin_adapter_registry_json() -> str: ...
def tabular_numeric_model_input_spec_json() -> str: ...
def validate_dataset_schema_json(json: str) -> None: ...
def dataset_schema_fingerprint_json(json: str) -> str: ...
def validate_model_input_spec_json(json: str) -> None: ...
def validate_adapter_registry_json(json: str) -> None: ...
def plan_model_input_json(
    schema_json: str, model_input_json: str, adapter_registry_json: str, request_json: str
) -> str: ...
def validate_data_plan_json(json: str) -> None: ...
def data_plan_fingerprint_json(json: str) -> str: ...
def validate_sample_relation_table_json(json: str) -> None: ...
def sample_relation_table_fingerprint_json(json: str) -> str: ...
def validate_fold_set_json(json: str) -> None: ...
def fold_set_fingerprint_json(json: str) -> str: ...
def validate_fold_set_against_sample_relations_json(fold_set_json: str, sample_relations_json: str) -> None: ...
def build_coordinator_data_plan_envelope_json(
    schema_json: str, data_plan_json: str, sample_relations_json: str | None = None
) -> str: ...
def validate_coordinator_data_plan_envelope_json(json: str) -> None: ...
