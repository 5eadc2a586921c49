"""Type stubs for the _nomvik_data extension module.

Every function takes JSON text and returns JSON text, a fingerprint (64
lower-case hexadecimal digits) or None. Failures raise NomvikDataError or one
of its three subclasses, chosen by the error descriptor's category.

The functions hand the interpreter lock over while the core reads documents
of a few kilobytes or more, so Python threads calling them run in parallel.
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

    Instances raised by the library carry the descriptor's members and the
    error's place: `path`, the JSON path of the member or element it is
    about ("$", ".name", '["other name"]', "[i]"), None where no single place
    is meant; `offset`, for a reading error the UTF-8 byte of the text where
    the reader stopped (the byte the message's line and column name), else
    None. A bare fallback instance (raised when building the full one
    failed) has only its message, and neither `path` nor `offset`.
    """

    category: str
    code: str
    severity: str
    remediation_hint: str
    context: dict[str, Any]
    context_json: str
    descriptor_json: str
    path: str | None
    offset: int | None

class NomvikDataValidationError(NomvikDataError):
    """Category "validation": an identifier that breaks the grammar."""

class NomvikDataContractError(NomvikDataError):
    """Category "data": a contract rule failed, or a fold set leaks."""

class NomvikDataCompatibilityError(NomvikDataError):
    """Category "compatibility": unreadable JSON or a fingerprint mismatch."""

def version() -> str:
    """The library version, "0.2.13" (the manifest's "version" member)."""

def contract_manifest_json() -> str:
    """The contract manifest: the contracts, capabilities and export names of
    this build, as compact JSON (members sorted at every level).

        json.loads(contract_manifest_json())["python_exports"][0] == "version"
    """

def builtin_data_models_json() -> str:
    """The builtin data models, a JSON array of 26 objects with their
    representations, rebuilt on every call.
    """

def builtin_representations_json() -> str:
    """Every representation of the builtin data models, as a JSON array."""

def builtin_adapter_registry_json() -> str:
    """The builtin adapter registry (24 adapters), a document that
    `plan_model_input_json` and `validate_adapter_registry_json` read unchanged.
    """

def tabular_numeric_model_input_spec_json() -> str:
    """A ready-made model input spec: one port taking a rank-2 numeric
    table, as JSON for `plan_model_input_json`.
    """

def validate_dataset_schema_json(json: str) -> None:
    """Read a dataset schema document and check its rules; None if it holds.

    Raises NomvikDataCompatibilityError (code "serialization_error") when the
    text is not a readable schema (bad JSON, a missing member, an identifier
    that breaks the grammar), NomvikDataContractError (code
    "data_contract_validation") for the first rule it breaks.

        validate_dataset_schema_json(pathlib.Path("schema.json").read_text())
    """

def dataset_schema_fingerprint_json(json: str) -> str:
    """The SHA-256 fingerprint (64 lower-case hex digits) of a dataset schema's
    canonical encoding.

    The document is validated first and raises as `validate_dataset_schema_json`
    does: NomvikDataCompatibilityError ("serialization_error") for text it
    cannot read, NomvikDataContractError ("data_contract_validation")
    for a broken rule.
    """

def validate_model_input_spec_json(json: str) -> None:
    """Read a model input spec and check its rules; None if it holds.

    Raises NomvikDataCompatibilityError ("serialization_error") for text that
    is not a readable spec, NomvikDataContractError
    ("data_contract_validation") for the first broken rule (no ports, a
    repeated port name, ...).
    """

def validate_adapter_registry_json(json: str) -> None:
    """Read an adapter registry, build and check it; None if it holds.

    Raises NomvikDataCompatibilityError ("serialization_error") for text that
    is not a readable registry, NomvikDataContractError
    ("data_contract_validation") for an invalid adapter or a repeated id.
    """

def plan_model_input_json(
    schema_json: str, model_input_json: str, adapter_registry_json: str, request_json: str
) -> str:
    """Plan how a dataset's sources feed a model's input ports; the data
    plan as compact JSON.

    Reads, in this order, the schema, the model input spec, the adapter
    registry (each validated) and the planning request; the first failure
    ends the call: NomvikDataCompatibilityError ("serialization_error") for
    a document that cannot be read, NomvikDataContractError
    ("data_contract_validation") for a broken rule or a port no source can
    satisfy. Ambiguous adapter chains do not fail: they are the plan's
    "issues".

        plan = plan_model_input_json(schema, tabular_numeric_model_input_spec_json(),
                                     builtin_adapter_registry_json(), '{"id":"p1"}')
    """

def validate_data_plan_json(json: str) -> None:
    """Read a data plan and check its data flow (every input published by an
    earlier step, unique outputs, matching representations); None if it
    holds.

    Raises NomvikDataCompatibilityError ("serialization_error") for text that
    is not a readable plan, NomvikDataContractError
    ("data_contract_validation") for the first broken rule.
    """

def data_plan_fingerprint_json(json: str) -> str:
    """The SHA-256 fingerprint (64 lower-case hex digits) of a data plan's
    canonical encoding.

    The document is validated first and raises as `validate_data_plan_json`
    does: NomvikDataCompatibilityError ("serialization_error") for text it
    cannot read, NomvikDataContractError ("data_contract_validation")
    for a broken rule.
    """

def validate_sample_relation_table_json(json: str) -> None:
    """Read a sample relation table and check its rules (unique
    observation ids, one group per sample, augmentation origins that exist,
    ...); None if it holds.

    Raises NomvikDataCompatibilityError ("serialization_error") for text that
    is not a readable table, NomvikDataContractError
    ("data_contract_validation") for the first broken rule.
    """

def sample_relation_table_fingerprint_json(json: str) -> str:
    """The SHA-256 fingerprint (64 lower-case hex digits) of a sample relation table's
    canonical encoding.

    The document is validated first and raises as `validate_sample_relation_table_json`
    does: NomvikDataCompatibilityError ("serialization_error") for text it
    cannot read, NomvikDataContractError ("data_contract_validation")
    for a broken rule.
    """

def validate_fold_set_json(json: str) -> None:
    """Read a fold set and check its rules (folds over its own samples, no
    sample on both sides of a fold, its own sample groups kept together);
    None if it holds.

    Raises NomvikDataCompatibilityError ("serialization_error") for text that
    is not a readable fold set, NomvikDataContractError with code
    "data_contract_validation" for a broken rule or
    "relation_boundary_violation" for a group across a fold.
    """

def fold_set_fingerprint_json(json: str) -> str:
    """The SHA-256 fingerprint (64 lower-case hex digits) of a fold set's
    canonical encoding.

    The document is validated first and raises as `validate_fold_set_json`
    does: NomvikDataCompatibilityError ("serialization_error") for text it
    cannot read, NomvikDataContractError with code "data_contract_validation"
    for a broken rule or "relation_boundary_violation" for a group across a
    fold.
    """

def validate_fold_set_against_sample_relations_json(fold_set_json: str, sample_relations_json: str) -> None:
    """Check that no fold of the fold set puts one repetition group or one
    augmentation origin of the relation table on both sides; None if so.

    The fold set is read and validated before the table is read. Raises as
    `validate_fold_set_json` and `validate_sample_relation_table_json` do,
    and NomvikDataContractError with code "relation_boundary_violation"
    (context "kind": "group" or "origin") for a leak.

        validate_fold_set_against_sample_relations_json(folds, relations)
    """

def build_coordinator_data_plan_envelope_json(
    schema_json: str, data_plan_json: str, sample_relations_json: str | None = None
) -> str:
    """Bind a data plan to its schema (and, if given, a sample relation
    table) in a coordinator data-plan envelope, as compact JSON: the three
    fingerprints and the relations in coordinator form.

    Reads and validates the schema, the plan, then the table (None or
    omitted: an envelope without relations); raises as their validate
    functions do, and NomvikDataContractError ("data_contract_validation")
    when plan steps or relation rows name sources or targets the schema
    lacks.
    """

def validate_coordinator_data_plan_envelope_json(json: str) -> None:
    """Read a coordinator data-plan envelope and check it: the plan
    fingerprint recomputed, the relations and predict cohort validated;
    None if it holds.

    Raises NomvikDataCompatibilityError with code "serialization_error" for
    text that is not a readable envelope or "fingerprint_mismatch" when the
    plan fingerprint does not match its plan, NomvikDataContractError
    ("data_contract_validation") for a broken rule.
    """
