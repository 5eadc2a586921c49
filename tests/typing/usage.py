"""Ordinary use of the package; must pass `mypy --strict` with no error."""

import json

import nomvik_data
from nomvik_data import NomvikDataContractError, NomvikDataError


def fingerprint_or_reason(schema: str) -> str:
    try:
        return nomvik_data.dataset_schema_fingerprint_json(schema)
    except NomvikDataContractError as e:
        detail: object = e.context.get("detail")
        return f"{e.code} [{e.category}/{e.severity}]: {detail} ({e.remediation_hint})"
    except NomvikDataError as e:
        descriptor: dict[str, object] = json.loads(e.descriptor_json)
        return e.context_json + str(descriptor)


def plan(schema: str, spec: str, registry: str, request: str) -> str:
    nomvik_data.validate_dataset_schema_json(schema)
    nomvik_data.validate_model_input_spec_json(json=spec)
    nomvik_data.validate_adapter_registry_json(registry)
    return nomvik_data.plan_model_input_json(
        schema_json=schema, model_input_json=spec, adapter_registry_json=registry, request_json=request
    )


def envelope(schema: str, plan_text: str, relations: str | None) -> str:
    nomvik_data.validate_data_plan_json(plan_text)
    if relations is not None:
        nomvik_data.validate_sample_relation_table_json(relations)
    first = nomvik_data.build_coordinator_data_plan_envelope_json(schema, plan_text)
    second = nomvik_data.build_coordinator_data_plan_envelope_json(schema, plan_text, sample_relations_json=relations)
    nomvik_data.validate_coordinator_data_plan_envelope_json(second)
    return first if relations is None else second


def folds(fold_set: str, relations: str) -> tuple[str, str, str]:
    nomvik_data.validate_fold_set_json(fold_set)
    nomvik_data.validate_fold_set_against_sample_relations_json(
        fold_set_json=fold_set, sample_relations_json=relations
    )
    return (
        nomvik_data.fold_set_fingerprint_json(fold_set),
        nomvik_data.sample_relation_table_fingerprint_json(relations),
        nomvik_data.data_plan_fingerprint_json("{}"),
    )


def catalogs() -> list[str]:
    return [
        nomvik_data.version(),
        nomvik_data.__version__,
        nomvik_data.contract_manifest_json(),
        nomvik_data.builtin_data_models_json(),
        nomvik_data.builtin_representations_json(),
        nomvik_data.builtin_adapter_registry_json(),
        nomvik_data.tabular_numeric_model_input_spec_json(),
        *nomvik_data.__all__,
    ]


def classes() -> list[type[NomvikDataError]]:
    return [
        nomvik_data.NomvikDataError,
        nomvik_data.NomvikDataValidationError,
        nomvik_data.NomvikDataContractError,
        nomvik_data.NomvikDataCompatibilityError,
    ]
