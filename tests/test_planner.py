"""The planner through plan_model_input_json: the request's JSON form, the
order in which the four documents are read, candidate sources, per-port
resolution (type before representation, declared ranks, ambiguities), the
common target of multi-source ports, and the step layout with its output
names and counters."""

import json
import os
import pathlib
import subprocess
import sys

import pytest


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------
# Document builders. Everything defaults to the smallest valid document: one
# source "s1" of type "T" in representation "R", one port "x" taking T/R.


def representation(rid, type_id="T", rank=1):
    axes = [{"name": "sample", "kind": "sample"}]
    axes += [{"name": f"f{k}", "kind": "feature"} for k in range(1, rank or 1)]
    out = {"id": rid, "type_id": type_id, "rank": rank, "axes": axes, "container": "ndarray"}
    if rank is None:
        out["ragged"] = True
    return out


def source(sid="s1", type_id="T", rep="R", rank=1):
    return {"id": sid, "name": sid, "type_id": type_id, "modality": "m",
            "native_representation": representation(rep, type_id, rank), "sample_key": "sample_id",
            "granularity": "per_sample"}


def schema(*sources):
    return compact({"dataset_id": "d", "sample_ids": ["a", "b"], "sources": list(sources) or [source()]})


def port(name="x", reps=("R",), types=("T",), **flags):
    return {"name": name, "accepted_representations": list(reps), "accepted_types": list(types), **flags}


def spec(*ports, **members):
    return compact({"ports": list(ports) or [port()], **members})


def adapter(aid, frm=("T", "R"), to=("T", "Q"), cost=1, **members):
    return {"id": aid, "version": "1", "input_type": frm[0], "input_representation": frm[1],
            "output_type": to[0], "output_representation": to[1], "cost": cost, "fit_scope": "stateless",
            **members}


def registry(*adapters):
    return compact({"adapters": list(adapters)})


def request(pid="p1", source_ids=None, **policy):
    out = {"id": pid}
    if source_ids is not None:
        out["source_ids"] = source_ids
    if policy:
        out["planning_policy"] = policy
    return compact(out)


DOCS = {"schema": schema(), "spec": spec(), "registry": registry(), "request": request()}


def plan_text(nd, **docs):
    d = {**DOCS, **docs}
    return nd.plan_model_input_json(d["schema"], d["spec"], d["registry"], d["request"])


def plan_of(nd, **docs):
    return json.loads(plan_text(nd, **docs))


def planning_error(nd, **docs):
    with pytest.raises(nd.NomvikDataError) as info:
        plan_text(nd, **docs)
    return info.value


def assert_contract(err, nd, message):
    assert type(err) is nd.NomvikDataContractError
    assert str(err) == "data contract validation failed: " + message
    assert err.code == "data_contract_validation"
    assert err.context == {"detail": message}


# Expected steps, as the planner lays them out.


def mat(sid, rep):
    return {"kind": "materialize", "source_id": sid, "adapter_id": None, "input_representation": None,
            "output_representation": rep, "fit_scope": "stateless", "requires_user_choice": False,
            "metadata": {"output": f"src:{sid}"}}


def adapt(sid, aid, n, frm, to, inp, version="1", params=None, fit_scope="stateless"):
    return {"kind": "adapt", "source_id": sid, "adapter_id": aid, "input_representation": frm,
            "output_representation": to, "fit_scope": fit_scope, "requires_user_choice": False,
            "metadata": {"adapter_params": params or {}, "adapter_version": version, "input": inp,
                         "output": f"step:adapt:{n}"}}


def align(m, inputs, rep, mode="inner"):
    return {"kind": "align", "source_id": None, "adapter_id": None, "input_representation": rep,
            "output_representation": rep, "fit_scope": "stateless", "requires_user_choice": False,
            "metadata": {"alignment": mode, "inputs": inputs, "output": f"step:align:{m}"}}


def join(name, inputs, rep):
    return {"kind": "join", "source_id": None, "adapter_id": None, "input_representation": rep,
            "output_representation": rep, "fit_scope": "stateless", "requires_user_choice": False,
            "metadata": {"inputs": inputs, "output": f"port:{name}"}}


# ---------------------------------------------------------------------------
# The two smallest plans, byte for byte.


def test_source_already_in_accepted_form(nd):
    text = plan_text(nd)
    assert text == (
        '{"id":"p1","steps":['
        '{"kind":"materialize","source_id":"s1","adapter_id":null,"input_representation":null,'
        '"output_representation":"R","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"output":"src:s1"}},'
        '{"kind":"join","source_id":null,"adapter_id":null,"input_representation":"R",'
        '"output_representation":"R","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"inputs":["src:s1"],"output":"port:x"}}],'
        '"output_representation":"R","issues":[]}'
    )
    assert nd.validate_data_plan_json(text) is None


def test_one_adapter_between_source_and_port(nd):
    text = plan_text(nd, spec=spec(port(reps=["Q"])),
                     registry=registry(adapter("a1", params={"z": [1, 2], "b": {"y": 1, "x": None}},
                                               stateful=True, fit_scope="fold_train")),
                     request=request(allow_stateful=True))
    assert text == (
        '{"id":"p1","steps":['
        '{"kind":"materialize","source_id":"s1","adapter_id":null,"input_representation":null,'
        '"output_representation":"R","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"output":"src:s1"}},'
        '{"kind":"adapt","source_id":"s1","adapter_id":"a1","input_representation":"R",'
        '"output_representation":"Q","fit_scope":"fold_train","requires_user_choice":false,'
        '"metadata":{"adapter_params":{"b":{"x":null,"y":1},"z":[1,2]},"adapter_version":"1",'
        '"input":"src:s1","output":"step:adapt:0"}},'
        '{"kind":"join","source_id":null,"adapter_id":null,"input_representation":"Q",'
        '"output_representation":"Q","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"inputs":["step:adapt:0"],"output":"port:x"}}],'
        '"output_representation":"Q","issues":[]}'
    )
    assert nd.validate_data_plan_json(text) is None


def test_chain_of_adapters_threads_representations_and_names(nd):
    plan = plan_of(nd, spec=spec(port(reps=["G"], types=["U"])),
                   registry=registry(adapter("b.second", ("V", "M"), ("U", "G"), version="2.0"),
                                     adapter("a.first", ("T", "R"), ("V", "M"))))
    assert plan["steps"] == [
        mat("s1", "R"),
        adapt("s1", "a.first", 0, "R", "M", "src:s1"),
        adapt("s1", "b.second", 1, "M", "G", "step:adapt:0", version="2.0"),
        join("x", ["step:adapt:1"], "G"),
    ]
    assert plan["output_representation"] == "G"


# ---------------------------------------------------------------------------
# The request document.


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "missing field `id` at line 1 column 2"),
        ("[]", "invalid length 0, expected struct DataPlanRequest with 3 elements at line 1 column 2"),
        ('{"id":"p1","id":"p2"}', "duplicate field `id` at line 1 column 15"),
        ('{"id":"p1","planning_policy":null}', "invalid type: null, expected struct PlanningPolicy at line 1 column 33"),
        ('{"id":5}', "invalid type: integer `5`, expected a string at line 1 column 7"),
        ('"p1"', 'invalid type: string "p1", expected struct DataPlanRequest at line 1 column 4'),
        ('{"id":"p1","source_ids":["a b"]}',
         "invalid identifier `a b`: identifier contains unsupported characters at line 1 column 31"),
        ('{"id":"p1","planning_policy":{"max_hops":-1}}',
         "invalid value: integer `-1`, expected usize at line 1 column 43"),
        ('{"id":"p1","planning_policy":{"max_hops":{}}}',
         "invalid type: map, expected usize at line 1 column 41"),
        ('{"id":"p1","planning_policy":{"max_hops":2.0}}',
         "invalid type: floating point `2.0`, expected usize at line 1 column 44"),
        ('{"id":"p1","planning_policy":[false,false,false,[],[],true,"3"]}',
         'invalid type: string "3", expected usize at line 1 column 62'),
        ('{"id":"p1"', "EOF while parsing an object at line 1 column 10"),
    ],
)
def test_request_reading_errors(nd, text, message):
    err = planning_error(nd, request=text)
    assert type(err) is nd.NomvikDataCompatibilityError
    assert err.code == "serialization_error"
    assert str(err) == "serialization error: " + message


@pytest.mark.parametrize(
    "text",
    [
        pytest.param('["p1"]', id="array form, id only"),
        pytest.param('["p1",null,{}]', id="array form, all members"),
        pytest.param('["p1",["s1"]]', id="array form, without policy"),
        pytest.param('{"id":"p1","source_ids":null}', id="source_ids null"),
        pytest.param('{"id":"p1","unknown":[1,{}]}', id="undeclared member ignored"),
        pytest.param('{"planning_policy":{},"id":"p1"}', id="members in any order"),
    ],
)
def test_request_forms_that_plan(nd, text):
    assert plan_text(nd, request=text) == plan_text(nd)


@pytest.mark.parametrize("pid", ["", " ", "\t\n", "\u3000", "\u00a0\u2028", "\u200a\u0085"])
def test_blank_request_id(nd, pid):
    assert_contract(planning_error(nd, request=request(pid)), nd, "data plan request id is empty")


@pytest.mark.parametrize("pid", [" p ", "\u200b", "plan one"])
def test_request_id_kept_as_given(nd, pid):
    # Zero-width space is not white space; an id is never trimmed.
    assert plan_of(nd, request=request(pid))["id"] == pid


# ---------------------------------------------------------------------------
# Arguments.


@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((), {}, "plan_model_input_json() missing 4 required positional arguments: 'schema_json', "
                 "'model_input_json', 'adapter_registry_json', and 'request_json'", None),
        (("{", "{"), {"request_json": "{"},
         "plan_model_input_json() missing 1 required positional argument: 'adapter_registry_json'", None),
        (("{", "{", "{", "{", "{"), {}, "plan_model_input_json() takes 4 positional arguments but 5 were given",
         None),
        (("{", "{", "{"), {"request": "{"}, "plan_model_input_json() got an unexpected keyword argument 'request'",
         None),
        (("{", "{", "{", "{"), {"schema_json": "{"},
         "plan_model_input_json() got multiple values for argument 'schema_json'", None),
        # Every argument is taken as text before any document is read.
        (("{", "{", "{", 5), {}, "'int' object is not an instance of 'str'", "while processing 'request_json'"),
        (("{", None, "{", "{"), {}, "'None' is not an instance of 'str'", "while processing 'model_input_json'"),
    ],
)
def test_argument_binding(nd, args, kwargs, message, note):
    with pytest.raises(TypeError) as info:
        nd.plan_model_input_json(*args, **kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_keyword_arguments(nd):
    text = nd.plan_model_input_json(request_json=DOCS["request"], adapter_registry_json=DOCS["registry"],
                                    model_input_json=DOCS["spec"], schema_json=DOCS["schema"])
    assert text == plan_text(nd)


# ---------------------------------------------------------------------------
# Reading order: each document is reported only once those before it passed.

# Unreadable documents, each with its own reader message.
BROKEN = {
    "schema": ("{", "EOF while parsing an object at line 1 column 1"),
    "spec": ("[", "EOF while parsing a list at line 1 column 1"),
    "registry": ('"', "EOF while parsing a string at line 1 column 1"),
    "request": ("", "EOF while parsing a value at line 1 column 0"),
}
INVALID = {
    "schema": (compact({"dataset_id": " ", "sample_ids": ["a"], "sources": []}), "dataset id must not be empty"),
    "spec": (compact({"ports": []}), "model input spec contains no ports"),
    "registry": (registry(adapter("a", deterministic=False)), "adapter `a` is not deterministic"),
}


@pytest.mark.parametrize(
    "broken",
    [("schema", "spec", "registry", "request"), ("spec", "registry", "request"), ("registry", "request"),
     ("request",), ("schema", "request"), ("spec", "request")],
)
def test_first_unreadable_document_is_reported(nd, broken):
    err = planning_error(nd, **{name: BROKEN[name][0] for name in broken})
    assert type(err) is nd.NomvikDataCompatibilityError
    assert str(err) == "serialization error: " + BROKEN[broken[0]][1]


@pytest.mark.parametrize(
    "invalid, then_broken",
    [
        ("schema", ("spec", "registry", "request")),
        ("spec", ("registry", "request")),
        ("registry", ("request",)),
    ],
)
def test_validation_precedes_later_documents(nd, invalid, then_broken):
    text, message = INVALID[invalid]
    err = planning_error(nd, **{invalid: text}, **{name: BROKEN[name][0] for name in then_broken})
    assert_contract(err, nd, message)


def test_planner_judges_schema_and_spec_before_request(nd):
    # A valid request document with a blank id: the schema and the model input spec are
    # validated first.
    err = planning_error(nd, schema=INVALID["schema"][0], request=request(" "))
    assert_contract(err, nd, "dataset id must not be empty")
    assert_contract(planning_error(nd, request=request(" ", source_ids=["zz"])), nd, "data plan request id is empty")


# ---------------------------------------------------------------------------
# Candidate sources.

TWO = schema(source("b"), source("a"))
MULTI = spec(port(multi_source=True))


@pytest.mark.parametrize(
    "source_ids, message",
    [
        (["s1", "s1"], "data plan request contains duplicate source `s1`"),
        (["zz"], "data plan request references unknown source `zz`"),
        # All repeats are looked for before any id is looked up.
        (["zz", "yy", "zz"], "data plan request contains duplicate source `zz`"),
        (["s1", "zz", "s1"], "data plan request contains duplicate source `s1`"),
        ([], "no source can satisfy required model input port `x`"),
    ],
)
def test_request_source_errors(nd, source_ids, message):
    assert_contract(planning_error(nd, request=request(source_ids=source_ids)), nd, message)


@pytest.mark.parametrize(
    "source_ids, order",
    [
        (None, ["a", "b"]),  # every source, in id order
        (["b", "a"], ["b", "a"]),  # the request's order
        (["b"], ["b"]),
    ],
)
def test_candidate_order_decides_branch_order(nd, source_ids, order):
    plan = plan_of(nd, schema=TWO, spec=MULTI, request=request(source_ids=source_ids))
    materialized = [s["source_id"] for s in plan["steps"] if s["kind"] == "materialize"]
    assert materialized == order


def test_sources_sorted_by_bytes_not_by_case(nd):
    plan = plan_of(nd, schema=schema(source("b"), source("a"), source("B"), source("_")), spec=MULTI)
    assert [s["source_id"] for s in plan["steps"] if s["kind"] == "materialize"] == ["B", "_", "a", "b"]
    assert plan["steps"][-2]["metadata"]["inputs"] == ["src:B", "src:_", "src:a", "src:b"]


def test_single_source_port_with_two_candidates(nd):
    err = planning_error(nd, schema=TWO)
    assert_contract(err, nd, "model input port `x` accepts one source but 2 sources resolved")
    assert plan_of(nd, schema=TWO, request=request(source_ids=["b"]))["steps"] == [
        mat("b", "R"), join("x", ["src:b"], "R")]


def test_sources_that_cannot_reach_a_port_are_not_candidates(nd):
    # "b" has no way to R: it is left out without an issue, so the
    # single-source port is fed by "a" alone.
    plan = plan_of(nd, schema=schema(source("a"), source("b", rep="Z")))
    assert plan["steps"] == [mat("a", "R"), join("x", ["src:a"], "R")]
    assert plan["issues"] == []


# ---------------------------------------------------------------------------
# Ports: required, optional, several, shared sources.


@pytest.mark.parametrize(
    "ports, message",
    [
        ([port(reps=["Z"])], "no source can satisfy required model input port `x`"),
        ([port(reps=["Z"], optional=True)], "model input plan produced no outputs"),
        ([port("o1", reps=["Z"], optional=True), port("o2", types=["Z"], optional=True)],
         "model input plan produced no outputs"),
        ([port("ok"), port("req", reps=["Z"])], "no source can satisfy required model input port `req`"),
    ],
)
def test_port_without_sources(nd, ports, message):
    assert_contract(planning_error(nd, spec=spec(*ports)), nd, message)


def test_optional_port_without_sources_contributes_nothing(nd):
    plan = plan_of(nd, spec=spec(port("first"), port("later", reps=["Z"], optional=True)))
    assert plan["steps"] == [mat("s1", "R"), join("first", ["src:s1"], "R")]
    assert plan["output_representation"] == "R"


def test_two_ports_share_counters_and_source(nd):
    # Both ports use s1 (materialized once per port under the same name) and
    # need one adapter each; adapt names count across the plan, and the plan
    # delivers the last port's representation.
    plan = plan_of(nd, spec=spec(port("p", reps=["Q"]), port("q", reps=["P"])),
                   registry=registry(adapter("to.q"), adapter("to.p", to=("T", "P"))))
    assert plan["steps"] == [
        mat("s1", "R"), adapt("s1", "to.q", 0, "R", "Q", "src:s1"), join("p", ["step:adapt:0"], "Q"),
        mat("s1", "R"), adapt("s1", "to.p", 1, "R", "P", "src:s1"), join("q", ["step:adapt:1"], "P"),
    ]
    assert plan["output_representation"] == "P"
    assert nd.validate_data_plan_json(compact(plan)) is None


def test_port_names_with_path_characters(nd):
    plan = plan_of(nd, spec=spec(port("in/x:1")))
    assert plan["steps"][-1]["metadata"] == {"inputs": ["src:s1"], "output": "port:in/x:1"}


# ---------------------------------------------------------------------------
# Multi-source ports.


def test_multi_source_layout(nd):
    docs = dict(
        schema=schema(source("b", rep="Rb"), source("a", rep="Ra"), source("c", rep="Q")),
        spec=spec(port(reps=["Q"], multi_source=True)),
        registry=registry(adapter("a.1", ("T", "Ra"), ("T", "M")), adapter("a.2", ("T", "M"), ("T", "Q")),
                          adapter("b.1", ("T", "Rb"), ("T", "Q"))),
    )
    plan = plan_of(nd, **docs)
    assert plan["steps"] == [
        mat("a", "Ra"),
        adapt("a", "a.1", 0, "Ra", "M", "src:a"),
        adapt("a", "a.2", 1, "M", "Q", "step:adapt:0"),
        mat("b", "Rb"),
        adapt("b", "b.1", 2, "Rb", "Q", "src:b"),
        mat("c", "Q"),
        align(0, ["step:adapt:1", "step:adapt:2", "src:c"], "Q"),
        join("x", ["step:align:0"], "Q"),
    ]
    assert nd.validate_data_plan_json(compact(plan)) is None


@pytest.mark.parametrize(
    "fusion, mode",
    [
        (None, "inner"),
        ({}, "inner"),
        ({"weights": [1, 2]}, "inner"),
        ([1, 2], "inner"),
        ({"alignment": "outer"}, "outer"),
        ({"alignment": "left", "other": 1}, "left"),
        ({"alignment": {"left": None}}, "left"),
    ],
)
def test_alignment_mode_from_fusion(nd, fusion, mode):
    plan = plan_of(nd, schema=TWO, spec=spec(port(multi_source=True), default_fusion=fusion))
    assert plan["steps"][2] == align(0, ["src:a", "src:b"], "R", mode)


@pytest.mark.parametrize(
    "fusion, detail",
    [
        ({"alignment": "diagonal"}, "unknown variant `diagonal`, expected one of `inner`, `left`, `outer`"),
        ({"alignment": None}, "invalid type: null, expected string or map"),
        ({"alignment": 2}, "invalid type: integer `2`, expected string or map"),
    ],
)
def test_bad_alignment_policy_fails_only_when_aligning(nd, fusion, detail):
    err = planning_error(nd, schema=TWO, spec=spec(port(multi_source=True), default_fusion=fusion))
    assert_contract(err, nd, "invalid fusion alignment policy: " + detail)
    # One source: nothing to align, the policy is never consulted.
    plan_of(nd, spec=spec(port(multi_source=True), default_fusion=fusion))


def test_align_counter_runs_across_ports(nd):
    plan = plan_of(nd, schema=TWO, spec=spec(port("p", multi_source=True), port("q", multi_source=True)))
    aligns = [s["metadata"]["output"] for s in plan["steps"] if s["kind"] == "align"]
    assert aligns == ["step:align:0", "step:align:1"]
    assert plan["steps"][-1] == join("q", ["step:align:1"], "R")


@pytest.mark.parametrize(
    "adapters, expected",
    [
        # Q1 is tried first but "b" cannot reach it, so Q2 wins.
        (["Q1.Q2"], [mat("a", "Q1"), adapt("a", "Q1.Q2", 0, "Q1", "Q2", "src:a"), mat("b", "Q2"),
                     align(0, ["step:adapt:0", "src:b"], "Q2"), join("x", ["step:align:0"], "Q2")]),
        (["Q2.Q1"], [mat("a", "Q1"), mat("b", "Q2"), adapt("b", "Q2.Q1", 0, "Q2", "Q1", "src:b"),
                     align(0, ["src:a", "step:adapt:0"], "Q1"), join("x", ["step:align:0"], "Q1")]),
        # Both work: the port's first representation wins.
        (["Q1.Q2", "Q2.Q1"], [mat("a", "Q1"), mat("b", "Q2"), adapt("b", "Q2.Q1", 0, "Q2", "Q1", "src:b"),
                              align(0, ["src:a", "step:adapt:0"], "Q1"), join("x", ["step:align:0"], "Q1")]),
    ],
)
def test_common_target_replaces_individual_choices(nd, adapters, expected):
    # Alone, "a" would stay in its native Q1 and "b" in its native Q2.
    reg = registry(*(adapter(a, ("T", a[:2]), ("T", a[3:])) for a in adapters))
    plan = plan_of(nd, schema=schema(source("a", rep="Q1"), source("b", rep="Q2")),
                   spec=spec(port(reps=["Q1", "Q2"], multi_source=True)), registry=reg)
    assert plan["steps"] == expected
    assert plan["output_representation"] == expected[-1]["output_representation"]


def test_common_target_drops_issues_of_first_resolution(nd):
    # "a" reaches Q1 only through an ambiguity (reported when it resolves on
    # its own) but the common target is Q2, reached unambiguously.
    reg = registry(adapter("m1", ("T", "P"), ("T", "Q1")), adapter("m2", ("T", "P"), ("T", "Q1")),
                   adapter("n", ("T", "P"), ("T", "Q2")))
    alone = plan_of(nd, schema=schema(source("a", rep="P")), spec=spec(port(reps=["Q1", "Q2"], multi_source=True)),
                    registry=reg)
    assert [i["code"] for i in alone["issues"]] == ["ambiguous_path"]
    together = plan_of(nd, schema=schema(source("a", rep="P"), source("b", rep="Q2")),
                       spec=spec(port(reps=["Q1", "Q2"], multi_source=True)), registry=reg)
    assert together["issues"] == []
    assert together["steps"][1] == adapt("a", "n", 0, "P", "Q2", "src:a")


def test_common_target_tries_types_before_representations(nd):
    # Pairs in order (U,Q1), (U,Q2), (T,Q1), (T,Q2): "b" only has T/Q2 and
    # "a" reaches both U/Q2 and T/Q2; the first pair both reach is (T,Q2).
    plan = plan_of(nd, schema=schema(source("a", rep="P"), source("b", rep="Q2")),
                   spec=spec(port(reps=["Q1", "Q2"], types=["U", "T"], multi_source=True)),
                   registry=registry(adapter("to.u", ("T", "P"), ("U", "Q2")),
                                     adapter("to.t", ("T", "P"), ("T", "Q2"), cost=50)))
    assert plan["steps"][1] == adapt("a", "to.t", 0, "P", "Q2", "src:a")


def test_no_common_representation(nd):
    err = planning_error(nd, schema=schema(source("a", rep="Q1"), source("b", rep="Q2")),
                         spec=spec(port("both", reps=["Q1", "Q2"], multi_source=True)))
    assert_contract(err, nd, "model input port `both` has no common accepted representation for its sources")


# ---------------------------------------------------------------------------
# Resolution of one source: pair order, ranks, ambiguities, policy.


def test_first_reachable_pair_wins_not_the_cheapest(nd):
    # Types are tried before representations: (U,Q1) is unreachable, (U,Q2)
    # costs 100 and wins over the cheap (T,Q1).
    plan = plan_of(nd, spec=spec(port(reps=["Q1", "Q2"], types=["U", "T"])),
                   registry=registry(adapter("cheap", to=("T", "Q1"), cost=1),
                                     adapter("dear", to=("U", "Q2"), cost=100)))
    assert [s.get("adapter_id") for s in plan["steps"]] == [None, "dear", None]
    assert plan["output_representation"] == "Q2"


@pytest.mark.parametrize(
    "native_rank, port_rank, accepted, expected_rep, issues",
    [
        # Catalog ranks: signal_with_processings has 3, tabular_numeric 2.
        pytest.param(1, 2, ["signal_with_processings", "tabular_numeric"], "tabular_numeric", [],
                     id="catalog rank differs: skipped"),
        pytest.param(1, 3, ["signal_with_processings", "tabular_numeric"], "signal_with_processings", [],
                     id="catalog rank matches"),
        pytest.param(1, None, ["signal_with_processings", "tabular_numeric"], "signal_with_processings", [],
                     id="port without rank"),
        pytest.param(1, 2, ["Q", "tabular_numeric"], "Q",
                     ["input port `x` requires rank Some(2), but representation `Q` has no declared rank"],
                     id="no declared rank: used, with issue"),
        pytest.param(1, None, ["Q"], "Q", [], id="no declared rank, port without rank"),
        # The native representation speaks for itself, before the catalog.
        pytest.param(1, 1, ["R"], "R", [], id="native rank matches"),
        pytest.param(1, 2, ["R", "Q"], "Q",
                     ["input port `x` requires rank Some(2), but representation `Q` has no declared rank"],
                     id="native rank differs: skipped"),
    ],
)
def test_declared_rank(nd, native_rank, port_rank, accepted, expected_rep, issues):
    reg = registry(*(adapter(f"to.{r}", to=("T", r)) for r in ["signal_with_processings", "tabular_numeric", "Q"]))
    plan = plan_of(nd, schema=schema(source(rank=native_rank)), spec=spec(port(reps=accepted, rank=port_rank)),
                   registry=reg)
    assert plan["output_representation"] == expected_rep
    assert plan["issues"] == [{"code": "unverified_rank", "message": m, "choices": []} for m in issues]


@pytest.mark.parametrize(
    "native_id, native_rank, port_rank, outcome",
    [
        # A source whose own representation is named like a catalog one but
        # declares another rank: its own declaration counts.
        ("tabular_numeric", 1, 2, None),
        ("tabular_numeric", 1, 1, []),
        # A ragged native representation without a rank has no declared
        # rank, even when the catalog has one under that id.
        ("signal_1d", None, 2,
         ["input port `x` requires rank Some(2), but representation `signal_1d` has no declared rank"]),
        ("signal_1d", None, 5,
         ["input port `x` requires rank Some(5), but representation `signal_1d` has no declared rank"]),
    ],
)
def test_native_representation_rank_overrides_catalog(nd, native_id, native_rank, port_rank, outcome):
    docs = dict(schema=schema(source(rep=native_id, rank=native_rank)),
                spec=spec(port(reps=[native_id], rank=port_rank)))
    if outcome is None:
        assert_contract(planning_error(nd, **docs), nd, "no source can satisfy required model input port `x`")
    else:
        assert [i["message"] for i in plan_of(nd, **docs)["issues"]] == outcome


def test_rank_zero_is_a_rank(nd):
    plan = plan_of(nd, spec=spec(port(reps=["Q"], rank=0)), registry=registry(adapter("a")))
    assert plan["issues"][0]["message"] == (
        "input port `x` requires rank Some(0), but representation `Q` has no declared rank")


AMBIGUOUS = registry(adapter("z.one"), adapter("a.two"), adapter("m.first", to=("T", "M")),
                     adapter("m.second", ("T", "M"), ("T", "Q"), cost=0))


@pytest.mark.parametrize(
    "policy, chosen, issues",
    [
        ({}, ["a.two"], [{"code": "ambiguous_path", "message": "multiple equivalent adapter paths require user choice",
                          "choices": ["a.two", "z.one"]}]),
        ({"require_user_choice_on_ambiguity": False}, ["a.two"], []),
        ({"preferred_adapters": ["z.one"]}, ["z.one"], []),
        ({"forbidden_adapters": ["a.two"]}, ["z.one"], []),
        # With both single adapters gone, the two-hop chain (costs 1 and 0,
        # counted 1 and 1) is the only way.
        ({"forbidden_adapters": ["a.two", "z.one"]}, ["m.first", "m.second"], []),
        ({"forbidden_adapters": ["a.two", "z.one"], "max_hops": 1}, None, []),
    ],
)
def test_search_outcomes_in_plan(nd, policy, chosen, issues):
    docs = dict(spec=spec(port(reps=["Q"])), registry=AMBIGUOUS, request=request(**policy))
    if chosen is None:
        assert_contract(planning_error(nd, **docs), nd, "no source can satisfy required model input port `x`")
        return
    plan = plan_of(nd, **docs)
    assert [s["adapter_id"] for s in plan["steps"] if s["kind"] == "adapt"] == chosen
    assert plan["issues"] == issues
    assert not any(s["requires_user_choice"] for s in plan["steps"])


def test_ambiguity_issues_collected_per_source_in_order(nd):
    reg = registry(adapter("x1", ("T", "A"), ("T", "Q")), adapter("x2", ("T", "A"), ("T", "Q")),
                   adapter("y1", ("T", "B"), ("T", "Q")), adapter("y2", ("T", "B"), ("T", "Q")))
    plan = plan_of(nd, schema=schema(source("b", rep="B"), source("a", rep="A")),
                   spec=spec(port(reps=["Q"], multi_source=True)), registry=reg)
    assert [i["choices"] for i in plan["issues"]] == [["x1", "x2"], ["y1", "y2"]]


@pytest.mark.parametrize(
    "flags, policy",
    [
        ({"lossy": True}, {"allow_lossy": True}),
        ({"stateful": True, "fit_scope": "full_train"}, {"allow_stateful": True}),
        ({"supervised": True}, {"allow_supervised": True}),
    ],
)
def test_flagged_adapters_need_policy(nd, flags, policy):
    docs = dict(spec=spec(port(reps=["Q"])), registry=registry(adapter("a", **flags)))
    assert_contract(planning_error(nd, **docs), nd, "no source can satisfy required model input port `x`")
    plan = plan_of(nd, **docs, request=request(**policy))
    assert plan["steps"][1]["fit_scope"] == flags.get("fit_scope", "stateless")


def test_overflowing_cost_is_not_an_issue(nd):
    # The only adapter's step cost overflows: the source does not resolve
    # for the optional port, and the search's "cost_overflow" never reaches
    # a plan.
    docs = dict(spec=spec(port(reps=["Q"], optional=True), port("y")),
                registry=registry(adapter("huge", cost=18446744073709551615, stateful=True, fit_scope="fold_train")),
                request=request(allow_stateful=True))
    plan = plan_of(nd, **docs)
    assert plan["issues"] == []
    assert plan["steps"] == [mat("s1", "R"), join("y", ["src:s1"], "R")]


def test_same_representation_other_type_needs_adapter(nd):
    # Port takes U/R; the source is T/R: a different node.
    docs = dict(spec=spec(port(types=["U"])))
    assert_contract(planning_error(nd, **docs), nd, "no source can satisfy required model input port `x`")
    plan = plan_of(nd, **docs, registry=registry(adapter("retype", to=("U", "R"))))
    assert plan["steps"][1] == adapt("s1", "retype", 0, "R", "R", "src:s1")


def test_planning_is_deterministic(nd):
    docs = dict(schema=TWO, spec=spec(port(reps=["Q"], multi_source=True)),
                registry=registry(adapter("b"), adapter("a"), adapter("c", to=("T", "Q"))))
    assert plan_text(nd, **docs) == plan_text(nd, **docs)


# ---------------------------------------------------------------------------
# The examples directory plans cleanly.

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_example_documents_plan_cleanly(nd):
    texts = [(EXAMPLES / name).read_text(encoding="utf-8")
             for name in ("schema.json", "model_input.json", "registry.json", "request.json")]
    assert json.loads(texts[2]) == json.loads(nd.builtin_adapter_registry_json())
    text = nd.plan_model_input_json(*texts)
    plan = json.loads(text)
    assert plan["issues"] == []
    assert [(s["kind"], s["adapter_id"]) for s in plan["steps"]] == [
        ("materialize", None), ("adapt", "spectra.identity_features"), ("materialize", None),
        ("adapt", "tabular.encoder"), ("align", None), ("join", None)]
    assert nd.validate_data_plan_json(text) is None


def test_example_script_prints_the_plan(nd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(nd.__file__).resolve().parent), str(EXAMPLES.parent / "python"), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, str(EXAMPLES / "plan_example.py")], capture_output=True, text=True,
                         env=env, check=False)
    assert run.returncode == 0, run.stderr
    texts = [(EXAMPLES / name).read_text(encoding="utf-8")
             for name in ("schema.json", "model_input.json", "registry.json", "request.json")]
    assert json.loads(run.stdout) == json.loads(nd.plan_model_input_json(*texts))
    assert run.stdout.startswith('{\n  "id": "wheat-protein-plan",')
    # The summary on stderr is the command line's table, not a copy of it.
    from nomvik_data.plan_view import plan_table

    assert run.stderr == plan_table(nd.plan_model_input_json(*texts), texts[2]) + "\n"
