"""The contract manifest: its exact content and byte layout, and its list of
Python exports checked against what the module actually exports, so the two
cannot drift apart."""

import json
import re

import pytest

EXCEPTIONS = ["NomvikDataError", "NomvikDataValidationError", "NomvikDataContractError",
              "NomvikDataCompatibilityError"]

PYTHON_EXPORTS = [
    "version", "contract_manifest_json", "builtin_data_models_json", "builtin_representations_json",
    "builtin_adapter_registry_json", "tabular_numeric_model_input_spec_json", "validate_dataset_schema_json",
    "dataset_schema_fingerprint_json", "validate_model_input_spec_json", "validate_adapter_registry_json",
    "plan_model_input_json", "validate_data_plan_json", "data_plan_fingerprint_json",
    "validate_sample_relation_table_json", "sample_relation_table_fingerprint_json", "validate_fold_set_json",
    "fold_set_fingerprint_json", "validate_fold_set_against_sample_relations_json",
    "build_coordinator_data_plan_envelope_json", "validate_coordinator_data_plan_envelope_json",
]

# The parameters of each exported function, as its text signature shows them.
SIGNATURES = {
    "plan_model_input_json": "(schema_json, model_input_json, adapter_registry_json, request_json)",
    "validate_fold_set_against_sample_relations_json": "(fold_set_json, sample_relations_json)",
    "build_coordinator_data_plan_envelope_json": "(schema_json, data_plan_json, sample_relations_json=None)",
}
NO_ARGUMENTS = {"version", "contract_manifest_json", "builtin_data_models_json", "builtin_representations_json",
                "builtin_adapter_registry_json", "tabular_numeric_model_input_spec_json"}


def signature(name):
    if name in SIGNATURES:
        return SIGNATURES[name]
    return "()" if name in NO_ARGUMENTS else "(json)"


@pytest.fixture(scope="module")
def text(nd):
    return nd.contract_manifest_json()


@pytest.fixture(scope="module")
def manifest(text):
    return json.loads(text)


def test_exact_content(manifest):
    assert manifest == {
        "c_abi_symbols": [
            "nomvikdata_schema_fingerprint_json", "nomvikdata_fold_set_validate_json",
            "nomvikdata_fold_set_fingerprint_json", "nomvikdata_fold_set_validate_against_relations_json",
            "nomvikdata_aggregation_policy_validate_json", "nomvikdata_coordinator_multi_target_arrow_json",
        ],
        "capabilities": [
            "validate_json_contracts", "fingerprint_json_contracts", "plan_model_input",
            "build_coordinator_data_plan_envelope", "validate_fold_set_against_sample_relations",
            "orlith_core_schema_fields", "builtin_data_models", "structured_error_descriptors",
        ],
        "contracts": [{"id": c, "version": 1} for c in [
            "dataset_schema", "model_input_spec", "adapter_registry", "data_plan", "sample_relation_table",
            "fold_set", "coordinator_data_plan_envelope", "feature_fusion_selector", "coordinator_branch_view",
            "fitted_adapter_ref"]],
        "crate": "nomvik-data",
        "package": "nomvik-data",
        "python_exports": PYTHON_EXPORTS,
        "schema_version": 1,
        "shared": {"fold_set_fixture_fingerprint": "54d3185d6c628ef0df848828a8d8ae650222a283a78bbd3ab3bc2256f222c05c"},
        "surface": "json-contract-bindings",
        "version": "0.2.13",
        "wasm_exports": ["nomvik_data_version"] + PYTHON_EXPORTS[1:],
    }


def test_layout(text, manifest):
    # compact, members sorted at every level, arrays in their given order
    assert text == json.dumps(manifest, separators=(",", ":"), sort_keys=True)
    assert text.startswith('{"c_abi_symbols":[')
    assert text.endswith('"validate_coordinator_data_plan_envelope_json"]}')
    assert '{"id":"dataset_schema","version":1}' in text
    assert '"schema_version":1,' in text


def test_schema_version_is_a_number(manifest):
    assert type(manifest["schema_version"]) is int
    assert all(type(c["version"]) is int for c in manifest["contracts"])


def test_version_matches_the_module(nd, manifest):
    assert manifest["version"] == nd.version()


def test_fixture_fingerprint_is_a_digest(manifest):
    assert re.fullmatch("[0-9a-f]{64}", manifest["shared"]["fold_set_fixture_fingerprint"])


def test_python_exports_are_the_modules_functions(nd, manifest):
    assert nd.__all__ == EXCEPTIONS + manifest["python_exports"]
    for name in manifest["python_exports"]:
        fn = getattr(nd, name)
        assert callable(fn)
        assert fn.__name__ == name
        assert fn.__text_signature__ == signature(name), name
        assert fn.__doc__ is None


def test_wasm_exports_mirror_the_python_exports(manifest):
    assert manifest["wasm_exports"][1:] == manifest["python_exports"][1:]
    assert manifest["python_exports"][0] == "version"
    assert manifest["wasm_exports"][0] == "nomvik_data_version"


def test_rebuilt_identically_on_every_call(nd, text):
    assert nd.contract_manifest_json() == text
    assert nd.contract_manifest_json() is not text


def test_takes_no_arguments(nd):
    assert nd.contract_manifest_json.__text_signature__ == "()"
    with pytest.raises(TypeError):
        nd.contract_manifest_json("{}")
    with pytest.raises(TypeError):
        nd.contract_manifest_json(json="{}")
