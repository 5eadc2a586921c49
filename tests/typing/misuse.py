"""Wrong uses the stubs must reject under `mypy --strict`.

Each line that mypy must flag ends with `# expect: <error code>`; the test
compares mypy's findings with these marks, line by line.
"""

import nomvik_data


def wrong() -> None:
    nomvik_data.validate_dataset_schema_json(b"{}")  # expect: arg-type
    nomvik_data.validate_dataset_schema_json(None)  # expect: arg-type
    nomvik_data.validate_dataset_schema_json(text="{}")  # expect: call-arg
    nomvik_data.validate_dataset_schema_json()  # expect: call-arg
    nomvik_data.version("x")  # expect: call-arg
    nomvik_data.plan_model_input_json("", "", "")  # expect: call-arg
    nomvik_data.validate_fold_set_against_sample_relations_json("{}", None)  # expect: arg-type
    nomvik_data.build_coordinator_data_plan_envelope_json("", "", relations="")  # expect: call-arg
    fingerprint: int = nomvik_data.fold_set_fingerprint_json("{}")  # expect: assignment
    verdict: bool = nomvik_data.validate_fold_set_json("{}")  # expect: func-returns-value, assignment
    text: str = nomvik_data.validate_data_plan_json("{}")  # expect: func-returns-value, assignment
    nomvik_data.plan_model_input_json("", "", "", "").decode()  # expect: attr-defined
    nomvik_data.unknown_function_json("{}")  # expect: attr-defined


def attributes(e: nomvik_data.NomvikDataError) -> None:
    hint: int = e.remediation_hint  # expect: assignment
    context: list[str] = e.context  # expect: assignment
    e.descriptor_json.keys()  # expect: attr-defined
    e.no_such_attribute  # expect: attr-defined
