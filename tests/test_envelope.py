"""Coordinator data-plan envelopes: building one from a schema, a plan and an
optional relation table (the checks against the schema, the fingerprints,
the written form), validating one (every fingerprint tampered with in turn),
and reading one (the version gate, the reading through the generic value
and its messages), plus the argument handling of the two functions."""

import copy
import json

import pytest

from test_coordinator import (
    CONTRACT_PREFIX,
    HEX,
    PLAN,
    SCHEMA,
    aug,
    built_envelope,
    compact,
    plan_doc,
    reading_error,
    relation,
    row,
    schema_doc,
    table_doc,
)

TABLE = table_doc(row("o2", "s2", source_id="vis", target_id="y"), row("o1", "s1", source_id="nir"),
                  aug("o3", "s9", "o1"))

PLAN_WRITTEN = ('{"id":"p","steps":[{"kind":"materialize","source_id":"nir","adapter_id":null,'
                '"input_representation":null,"output_representation":"r","fit_scope":"stateless",'
                '"requires_user_choice":false,"metadata":{}}],"output_representation":"r","issues":[]}')


def build(nd, *args, **kwargs):
    return nd.build_coordinator_data_plan_envelope_json(*args, **kwargs)


def validate(nd, envelope):
    text = envelope if isinstance(envelope, str) else compact(envelope)
    return nd.validate_coordinator_data_plan_envelope_json(text)


def rule_error(nd, fn, *args):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*args)
    err = info.value
    assert type(err) is nd.NomvikDataContractError, (type(err), str(err))
    return str(err).removeprefix(CONTRACT_PREFIX)


@pytest.fixture(scope="module")
def with_table(nd):
    """A valid envelope binding TABLE."""
    return built_envelope(nd, table=TABLE)


# ---------------------------------------------------------------------------
# Building


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda nd: build(nd, SCHEMA, PLAN), id="omitted"),
        pytest.param(lambda nd: build(nd, SCHEMA, PLAN, None), id="None"),
        pytest.param(lambda nd: build(nd, schema_json=SCHEMA, data_plan_json=PLAN, sample_relations_json=None),
                     id="keywords"),
    ],
)
def test_envelope_without_relations(nd, call):
    expected = ('{"schema_version":1,"schema_fingerprint":"' + nd.dataset_schema_fingerprint_json(SCHEMA) +
                '","plan_fingerprint":"' + nd.data_plan_fingerprint_json(PLAN) +
                '","relation_fingerprint":null,"plan":' + PLAN_WRITTEN +
                ',"coordinator_relations":null,"metadata":{}}')
    assert call(nd) == expected


def test_envelope_with_relations(nd, with_table):
    assert list(with_table) == ["schema_version", "schema_fingerprint", "plan_fingerprint", "relation_fingerprint",
                                "plan", "coordinator_relations", "metadata"]
    assert with_table["relation_fingerprint"] == nd.sample_relation_table_fingerprint_json(compact(TABLE))
    assert with_table["schema_fingerprint"] == nd.dataset_schema_fingerprint_json(SCHEMA)
    assert with_table["coordinator_relations"] == {"records": [
        relation("o1", "s1", source_id="nir"),
        relation("o2", "s2", source_id="vis", target_id="y"),
        relation("o3", "s9", origin_sample_id="s1", is_augmented=True),
    ]}
    assert with_table["metadata"] == {}


def test_fingerprints_do_not_depend_on_list_orders(nd, with_table):
    schema = schema_doc(samples=("s4", "s3", "s2", "s1"), sources=("vis", "nir"))
    table = table_doc(*TABLE["rows"][::-1])
    again = built_envelope(nd, schema=compact(schema), table=table)
    assert again == with_table


def test_built_envelopes_validate(nd, with_table):
    assert validate(nd, with_table) is None
    assert validate(nd, build(nd, SCHEMA, PLAN)) is None


PLAN_UV = compact(plan_doc("nir", "uv"))


@pytest.mark.parametrize(
    "schema, plan, rows, message",
    [
        pytest.param(schema_doc(), plan_doc("nir", "uv"), None, "plan references undeclared source `uv`",
                     id="plan source undeclared"),
        pytest.param(schema_doc(), plan_doc("uv", "xr"), [row("o1", "s9")], "plan references undeclared source `uv`",
                     id="plan checked before any relation, first step first"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s1"), row("o2", "s9")],
                     "relation references undeclared sample `s9`", id="undeclared sample"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s9", source_id="uv")],
                     "relation references undeclared sample `s9`", id="sample before source"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s1", source_id="uv")],
                     "relation references undeclared source or target", id="undeclared source"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s1", target_id="z")],
                     "relation references undeclared source or target", id="undeclared target"),
        pytest.param(schema_doc(targets=()), plan_doc(), [row("o1", "s1", target_id="y")],
                     "relation references undeclared source or target", id="schema without targets"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s1", target_id="nir")],
                     "relation references undeclared source or target", id="source id as target"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s8"), aug("o2", "s9", "o1")],
                     "relation references undeclared sample `s8`", id="origin row itself undeclared"),
        pytest.param(schema_doc(), plan_doc(), [aug("o2", "s9", "o1"), aug("o1", "s8", "o0"), row("o0", "s1")],
                     "augmented relation origin is outside the schema", id="origin outside the schema"),
        pytest.param(schema_doc(), plan_doc(), [aug("o2", "s9", "o1", source_id="uv"), row("o1", "s9")],
                     "relation references undeclared source or target", id="source before origin"),
        pytest.param(schema_doc(), plan_doc(), [row("o1", "s1"), aug("o2", "s1", "o1", target_id="q"),
                                                row("o3", "s7")],
                     "relation references undeclared source or target", id="first faulty row decides"),
    ],
)
def test_build_rules(nd, schema, plan, rows, message):
    args = [compact(schema), compact(plan)] + ([] if rows is None else [compact(table_doc(*rows))])
    assert rule_error(nd, nd.build_coordinator_data_plan_envelope_json, *args) == message


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param([row("o1", "s1"), aug("o2", "s9", "o1")], id="augmented row of an undeclared sample"),
        pytest.param([aug("o2", "s1", "o1"), row("o1", "s2", source_id="vis", target_id="y")],
                     id="origin listed after its derivative"),
    ],
)
def test_build_accepts(nd, rows):
    env = built_envelope(nd, table=table_doc(*rows))
    assert len(env["coordinator_relations"]["records"]) == len(rows)


def test_augmented_origin_check_looks_only_one_level_up(nd):
    # o3's origin o2 is of an undeclared sample: that fails even though o2's
    # own origin o1 is declared.
    rows = [row("o1", "s1"), aug("o2", "s8", "o1"), aug("o3", "s1", "o2")]
    assert rule_error(nd, nd.build_coordinator_data_plan_envelope_json, SCHEMA, PLAN,
                      compact(table_doc(*rows))) == "augmented relation origin is outside the schema"


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param((compact(schema_doc() | {"dataset_id": ""}), "{", "{"), "dataset id must not be empty",
                     id="schema rule before a malformed plan"),
        pytest.param((SCHEMA, compact(plan_doc() | {"steps": []}), "{"), "data plan `p` contains no steps",
                     id="plan rule before a malformed table"),
        pytest.param((SCHEMA, PLAN_UV, compact(table_doc())), "sample relation table contains no rows",
                     id="table read and validated before the build checks"),
    ],
)
def test_build_reads_and_validates_in_argument_order(nd, args, message):
    assert rule_error(nd, nd.build_coordinator_data_plan_envelope_json, *args) == message


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(("", "x", "y"), "EOF while parsing a value at line 1 column 0", id="schema first"),
        pytest.param((SCHEMA, "[", "y"), "EOF while parsing a list at line 1 column 1", id="then the plan"),
        pytest.param((SCHEMA, PLAN, '{"rows":[{"observation_id":"o1"}]}'),
                     "missing field `sample_id` at line 1 column 32", id="then the table"),
    ],
)
def test_build_reading_errors(nd, args, message):
    assert reading_error(nd, nd.build_coordinator_data_plan_envelope_json, *args) == message


# ---------------------------------------------------------------------------
# Validation: the fingerprints tampered with in turn


def one_char_changed(fp):
    return ("1" if fp[0] == "0" else "0") + fp[1:]


def test_plan_fingerprint_mismatch(nd, with_table):
    declared = one_char_changed(with_table["plan_fingerprint"])
    with pytest.raises(nd.NomvikDataError) as info:
        validate(nd, dict(with_table, plan_fingerprint=declared))
    err = info.value
    actual = with_table["plan_fingerprint"]
    assert type(err) is nd.NomvikDataCompatibilityError
    assert str(err) == f"plan fingerprint mismatch: expected {declared}, actual {actual}"
    assert err.code == "fingerprint_mismatch"
    assert err.category == "compatibility"
    assert err.context == {"actual": actual, "expected": declared, "kind": "plan"}
    assert err.context_json == json.dumps({"actual": actual, "expected": declared, "kind": "plan"},
                                          separators=(",", ":"))


def test_upper_case_plan_fingerprint_is_a_mismatch(nd, with_table):
    declared = with_table["plan_fingerprint"].upper()
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        validate(nd, dict(with_table, plan_fingerprint=declared))
    assert info.value.context["expected"] == declared
    assert info.value.context["actual"] == with_table["plan_fingerprint"]


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda p: p.update(id="p2"), id="id"),
        pytest.param(lambda p: p["steps"][0]["metadata"].update(note="x"), id="step metadata"),
        pytest.param(lambda p: p["issues"].append({"code": "c", "message": "m", "choices": []}), id="issue added"),
        pytest.param(lambda p: p["steps"].append(copy.deepcopy(p["steps"][0])), id="step repeated"),
    ],
)
def test_tampered_plan_is_a_mismatch(nd, with_table, change):
    env = copy.deepcopy(with_table)
    change(env["plan"])
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        validate(nd, env)
    assert info.value.context == {"actual": nd.data_plan_fingerprint_json(compact(env["plan"])),
                                  "expected": with_table["plan_fingerprint"], "kind": "plan"}


@pytest.mark.parametrize(
    "member",
    ["schema_fingerprint", "relation_fingerprint"],
)
def test_fingerprints_that_cannot_be_recomputed_are_checked_for_form(nd, with_table, member):
    assert validate(nd, dict(with_table, **{member: one_char_changed(with_table[member])})) is None
    assert validate(nd, dict(with_table, **{member: with_table[member].upper()})) is None
    label = member.split("_")[0]
    for bad in (with_table[member][:63], with_table[member] + "a", "g" + with_table[member][1:], ""):
        assert rule_error(nd, validate, nd, dict(with_table, **{member: bad})) == \
            f"{label} fingerprint must be a 64-character hex digest"


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param({"plan_fingerprint": HEX[:63]}, "plan fingerprint must be a 64-character hex digest",
                     id="short plan fingerprint"),
        pytest.param({"plan_fingerprint": " " + HEX[1:]}, "plan fingerprint must be a 64-character hex digest",
                     id="plan fingerprint with a space"),
        pytest.param({"data_content_fingerprint": "x"}, "data content fingerprint must be a 64-character hex digest",
                     id="data content"),
        pytest.param({"target_content_fingerprint": HEX + "0"},
                     "target content fingerprint must be a 64-character hex digest", id="target content"),
        pytest.param({"coordinator_relations": None}, "relation_fingerprint requires coordinator_relations",
                     id="relation fingerprint without relations"),
        pytest.param({"coordinator_relations": None, "relation_fingerprint": "x"},
                     "relation fingerprint must be a 64-character hex digest", id="its form checked first"),
        pytest.param({"coordinator_relations": {"records": [relation("o1", "s1"), relation("o1", "s1")]}},
                     "duplicate coordinator observation `o1`", id="relations validated"),
        pytest.param({"schema_version": 3}, "coordinator data-plan envelope uses unsupported schema_version 3, "
                     "expected 1", id="version 3"),
        pytest.param({"schema_version": 0}, "coordinator data-plan envelope uses unsupported schema_version 0, "
                     "expected 1", id="version 0"),
        pytest.param({"schema_version": 4294967295}, "coordinator data-plan envelope uses unsupported schema_version "
                     "4294967295, expected 1", id="largest version"),
        pytest.param({"schema_version": 2}, "envelope V2 requires predict_cohort", id="version 2 without cohort"),
        pytest.param({"schema_version": 2, "predict_cohort": None}, "envelope V2 requires predict_cohort",
                     id="version 2 with a null cohort"),
        pytest.param({"plan": json.loads(PLAN_WRITTEN) | {"id": " "}}, "data plan id is empty",
                     id="invalid plan before its fingerprint"),
        pytest.param({"plan": plan_doc("uv")}, None, id="plan sources are not checked against anything"),
    ],
)
def test_validation_rules(nd, with_table, changes, message):
    env = dict(with_table, **changes)
    if message is None:
        with pytest.raises(nd.NomvikDataCompatibilityError):
            validate(nd, env)
        env["plan_fingerprint"] = nd.data_plan_fingerprint_json(compact(env["plan"]))
        assert validate(nd, env) is None
    else:
        assert rule_error(nd, validate, nd, env) == message


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param({"schema_version": 7, "schema_fingerprint": "x"},
                     "coordinator data-plan envelope uses unsupported schema_version 7, expected 1", id="version first"),
        pytest.param({"schema_fingerprint": "x", "plan_fingerprint": "y"},
                     "schema fingerprint must be a 64-character hex digest", id="schema before plan"),
        pytest.param({"plan_fingerprint": "y", "plan": plan_doc() | {"steps": []}},
                     "plan fingerprint must be a 64-character hex digest", id="plan fingerprint form before the plan"),
        pytest.param({"plan": plan_doc() | {"steps": []}, "coordinator_relations": {"records": []}},
                     "data plan `p` contains no steps", id="plan before relations"),
        pytest.param({"coordinator_relations": {"records": []}, "relation_fingerprint": "x"},
                     "coordinator relation set contains no records", id="relations before relation fingerprint"),
        pytest.param({"relation_fingerprint": "x", "data_content_fingerprint": "x"},
                     "relation fingerprint must be a 64-character hex digest", id="relation before data content"),
        pytest.param({"data_content_fingerprint": "x", "target_content_fingerprint": "x"},
                     "data content fingerprint must be a 64-character hex digest", id="data before target content"),
        pytest.param({"schema_version": 2, "schema_fingerprint": "x"}, "envelope V2 requires predict_cohort",
                     id="cohort presence before the fingerprints"),
    ],
)
def test_validation_order(nd, with_table, changes, message):
    assert rule_error(nd, validate, nd, dict(with_table, **changes)) == message


def test_relations_not_derived_from_a_table_are_accepted(nd, with_table):
    env = dict(with_table, relation_fingerprint=None,
               coordinator_relations={"records": [relation("x1", "zz", unit_level="physical_sample")]})
    assert validate(nd, env) is None


# ---------------------------------------------------------------------------
# Round trip over a plan from the planner


def test_round_trip_over_a_planned_plan(nd):
    rep = {"id": "tabular_numeric", "type_id": "table", "rank": 2, "container": "ndarray",
           "axes": [{"name": "sample", "kind": "sample"}, {"name": "column", "kind": "feature"}]}
    sources = [{"id": s, "name": s, "type_id": "table", "modality": "tabular", "native_representation": rep,
                "sample_key": "sample_id", "granularity": "per_sample"} for s in ("lab", "field")]
    schema = compact({"dataset_id": "d", "sample_ids": ["s1", "s2"], "sources": sources,
                      "targets": {"y": json.loads(compact(rep))}})
    plan = nd.plan_model_input_json(schema, nd.tabular_numeric_model_input_spec_json(),
                                    nd.builtin_adapter_registry_json(), '{"id":"rt"}')
    table = compact(table_doc(row("o1", "s1", source_id="lab", target_id="y"), row("o2", "s2", source_id="field"),
                              aug("o3", "s3", "o2")))
    text = build(nd, schema, plan, table)
    env = json.loads(text)
    assert validate(nd, text) is None
    assert env["plan"] == json.loads(plan)
    assert env["plan_fingerprint"] == nd.data_plan_fingerprint_json(plan)
    assert env["relation_fingerprint"] == nd.sample_relation_table_fingerprint_json(table)
    assert [r["observation_id"] for r in env["coordinator_relations"]["records"]] == ["o1", "o2", "o3"]

    # Each fingerprint, and the plan, tampered with in turn.
    for member in ("schema_fingerprint", "relation_fingerprint"):
        assert rule_error(nd, validate, nd, dict(env, **{member: env[member][:-1]})) == \
            f"{member.split('_')[0]} fingerprint must be a 64-character hex digest"
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        validate(nd, dict(env, plan_fingerprint=one_char_changed(env["plan_fingerprint"])))
    assert info.value.code == "fingerprint_mismatch"
    tampered = copy.deepcopy(env)
    tampered["plan"]["steps"][2]["metadata"]["alignment"] = "outer"
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        validate(nd, tampered)
    assert str(info.value) == (f"plan fingerprint mismatch: expected {env['plan_fingerprint']}, "
                               f"actual {nd.data_plan_fingerprint_json(compact(tampered['plan']))}")
    tampered["plan"]["steps"][2]["metadata"]["inputs"] = ["src:lab", "src:nowhere"]
    assert rule_error(nd, validate, nd, tampered) == \
        "data plan `rt` step 2: input `src:nowhere` references no earlier output"


# ---------------------------------------------------------------------------
# Reading: the minimal document, the version gate, repeated members


@pytest.fixture(scope="module")
def minimal(nd):
    return {"schema_fingerprint": HEX, "plan_fingerprint": nd.data_plan_fingerprint_json(PLAN),
            "plan": json.loads(PLAN)}


def test_minimal_document_is_a_version_1_envelope(nd, minimal):
    assert validate(nd, minimal) is None
    # version 1 rules apply: a cohort is refused, with no relations a relation
    # fingerprint is refused
    assert rule_error(nd, validate, nd, dict(minimal, relation_fingerprint=HEX)) == \
        "relation_fingerprint requires coordinator_relations"


def test_array_form(nd, minimal):
    values = [1, minimal["schema_fingerprint"], minimal["plan_fingerprint"], None, None, None, minimal["plan"], None]
    assert validate(nd, values) is None
    assert validate(nd, values + [None, {"k": 1}]) is None
    # The gate only looks at objects: a cohort in a version-1 array is found
    # by the validation instead.
    assert rule_error(nd, validate, nd, values + [{"role": "inference", "physical_sample_ids": [],
                                                    "origin_sample_ids": [], "target_names": [],
                                                    "relation_fingerprint": HEX, "relations": {},
                                                    "data_content_fingerprint": HEX, "cohort_fingerprint": HEX}]) \
        == "envelope V1 cannot carry predict_cohort"
    assert reading_error(nd, validate, nd, values[:7]) == \
        "invalid length 7, expected struct CoordinatorEnvelopeWire with 10 elements"


GATE_V1 = "envelope V1 cannot carry predict_cohort"
GATE_V2 = "envelope V2 contains an unknown root field"


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param({"schema_version": 2, "notes": "x"}, GATE_V2, id="unknown member in version 2"),
        pytest.param({"schema_version": 2, "notes": None}, GATE_V2, id="null unknown member in version 2"),
        pytest.param({"predict_cohort": None}, GATE_V1, id="null cohort without a version"),
        pytest.param({"schema_version": 1, "predict_cohort": {}}, GATE_V1, id="cohort in version 1"),
        pytest.param({"schema_version": 2.0, "predict_cohort": None}, GATE_V1, id="version 2.0 counts as version 1"),
        pytest.param({"schema_version": -1, "predict_cohort": None}, GATE_V1, id="negative version"),
        pytest.param({"schema_version": "2", "predict_cohort": None, "notes": 1}, GATE_V1, id="version as text"),
        pytest.param({"schema_version": None, "predict_cohort": None}, GATE_V1, id="null version"),
        pytest.param({"schema_version": 2.0}, "invalid type: floating point `2.0`, expected u32", id="2.0 alone"),
        pytest.param({"schema_version": -1}, "invalid value: integer `-1`, expected u32", id="-1 alone"),
        pytest.param({"schema_version": 4294967296}, "invalid value: integer `4294967296`, expected u32",
                     id="version beyond 32 bits"),
        pytest.param({"schema_version": "2"}, "invalid type: string \"2\", expected u32", id="text version alone"),
        pytest.param({"schema_version": None}, "invalid type: null, expected u32", id="null version alone"),
        pytest.param({"plan_fingerprint": None}, "invalid type: null, expected a string", id="null fingerprint"),
        pytest.param({"plan": None}, "invalid type: null, expected struct DataPlan", id="null plan"),
        pytest.param({"metadata": []}, "invalid type: sequence, expected a map", id="metadata not an object"),
    ],
)
def test_version_gate_and_member_types(nd, minimal, changes, message):
    assert reading_error(nd, validate, nd, dict(minimal, **changes)) == message


def test_exponent_version_counts_as_version_1(nd, minimal):
    text = compact(dict(minimal, predict_cohort=None, schema_version=0)).replace('"schema_version":0',
                                                                                 '"schema_version":2e0')
    assert reading_error(nd, validate, nd, text) == GATE_V1


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({"schema_version": 1, "notes": {"a": [1]}}, id="unknown member in version 1"),
        pytest.param({"notes": 1}, id="unknown member without a version"),
    ],
)
def test_unknown_members_are_ignored_outside_version_2(nd, minimal, changes):
    assert validate(nd, dict(minimal, **changes)) is None


def test_other_versions_pass_the_gate(nd, minimal):
    env = dict(minimal, schema_version=3, notes=1, predict_cohort=None)
    assert rule_error(nd, validate, nd, env) == \
        "coordinator data-plan envelope uses unsupported schema_version 3, expected 1"


@pytest.mark.parametrize(
    "member",
    ["schema_fingerprint", "plan_fingerprint", "plan"],
)
def test_missing_members(nd, minimal, member):
    env = dict(minimal)
    del env[member]
    assert reading_error(nd, validate, nd, env) == f"missing field `{member}`"


def test_repeated_members_keep_their_last_occurrence(nd, minimal):
    good = minimal["plan_fingerprint"]
    text = compact(minimal).replace(f'"plan_fingerprint":"{good}"', f'"plan_fingerprint":"x","plan_fingerprint":"{good}"')
    assert validate(nd, text) is None
    # the version the gate sees is the last one
    text = '{"schema_version":2,' + compact(dict(minimal, predict_cohort=None))[1:-1] + ',"schema_version":1}'
    assert reading_error(nd, validate, nd, text) == GATE_V1
    text = '{"schema_version":1,' + compact(dict(minimal, notes=1))[1:-1] + ',"schema_version":2}'
    assert reading_error(nd, validate, nd, text) == GATE_V2
    # and at any depth, down to a plan step
    text = compact(minimal).replace('"kind":"materialize"', '"kind":"adapt","kind":"materialize"')
    assert validate(nd, text) is None


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param("", "EOF while parsing a value at line 1 column 0", id="empty"),
        pytest.param("{", "EOF while parsing an object at line 1 column 1", id="open object"),
        pytest.param('{"plan":}', "expected value at line 1 column 9", id="missing value"),
        pytest.param("5", "invalid type: integer `5`, expected struct CoordinatorEnvelopeWire", id="a number"),
        pytest.param("[]", "invalid length 0, expected struct CoordinatorEnvelopeWire with 10 elements",
                     id="empty array"),
        # The whole text is read as one value first: anything after it fails
        # before the version gate, a missing member or a wrong array length.
        pytest.param('{"a": true} x', "trailing characters at line 1 column 13", id="trailing, then a missing member"),
        pytest.param("[1]x", "trailing characters at line 1 column 4", id="trailing, then a wrong array length"),
        pytest.param('{"schema_version":2,"x":1} x', "trailing characters at line 1 column 28",
                     id="trailing, then the version 2 gate"),
        pytest.param('{"predict_cohort":null}\n]', "trailing characters at line 2 column 1",
                     id="trailing, then the version 1 gate"),
        pytest.param('{"schema_version":"two"}{}', "trailing characters at line 1 column 25",
                     id="trailing, then a wrong member type"),
        pytest.param("5 5", "trailing characters at line 1 column 3", id="trailing, then the wrong type of the whole"),
    ],
)
def test_syntax_errors(nd, text, message):
    assert reading_error(nd, validate, nd, text) == message


@pytest.mark.parametrize(
    "notes, message",
    [
        pytest.param("[" * 200 + "]" * 200, "recursion limit exceeded at line 1 column 136", id="nesting limit"),
        pytest.param("1e400", "number out of range at line 1 column 14", id="number out of range"),
        pytest.param('\n"a\\q"', "invalid escape at line 2 column 4", id="bad escape"),
    ],
)
def test_ignored_members_are_read_in_full(nd, minimal, notes, message):
    # The document is read into the generic value first, so a member the
    # envelope does not know still has to be a readable value.
    text = '{"notes":' + notes + "," + compact(minimal)[1:]
    assert reading_error(nd, validate, nd, text) == message
    nested = dict(minimal, plan=dict(minimal["plan"], notes=0))
    text = compact(nested).replace('"notes":0', '"notes":' + notes)
    assert reading_error(nd, validate, nd, text).startswith(message.split(" at line")[0])


def test_text_after_a_valid_document(nd, minimal):
    text = compact(minimal)
    assert validate(nd, " \n" + text + " \n\t") is None
    assert reading_error(nd, validate, nd, text + " x") == f"trailing characters at line 1 column {len(text) + 2}"


def test_deep_but_allowed_nesting_reads(nd, minimal):
    # the top-level object is level 1: 126 more levels are allowed
    text = compact(minimal)[:-1] + ',"notes":' + "[" * 126 + "]" * 126 + "}"
    assert validate(nd, text) is None


# ---------------------------------------------------------------------------
# Arguments


def test_non_text_relations_argument(nd):
    with pytest.raises(TypeError) as info:
        build(nd, SCHEMA, PLAN, 5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'sample_relations_json'"]


def test_argument_type_is_checked_before_any_reading(nd):
    with pytest.raises(TypeError) as info:
        build(nd, "not json", PLAN, b"{}")
    assert info.value.__notes__ == ["while processing 'sample_relations_json'"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((SCHEMA, PLAN, None, None), {},
         "build_coordinator_data_plan_envelope_json() takes from 2 to 3 positional arguments but 4 were given"),
        ((), {}, "build_coordinator_data_plan_envelope_json() missing 2 required positional arguments: "
                 "'schema_json' and 'data_plan_json'"),
        ((SCHEMA,), {"relations": None},
         "build_coordinator_data_plan_envelope_json() got an unexpected keyword argument 'relations'"),
        ((SCHEMA, PLAN), {"schema_json": SCHEMA},
         "build_coordinator_data_plan_envelope_json() got multiple values for argument 'schema_json'"),
    ],
)
def test_build_argument_errors(nd, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        build(nd, *args, **kwargs)
    assert str(info.value) == message


def test_signatures(nd):
    assert nd.build_coordinator_data_plan_envelope_json.__text_signature__ == \
        "(schema_json, data_plan_json, sample_relations_json=None)"
    assert nd.validate_coordinator_data_plan_envelope_json.__text_signature__ == "(json)"
    with pytest.raises(TypeError) as info:
        nd.validate_coordinator_data_plan_envelope_json(None)
    assert str(info.value) == "'None' is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'json'"]
