"""Data plans: the JSON form as read, and the data-flow validation of the
steps (what a step may consume, which names it publishes, how
representations line up), with the order in which faults are reported."""

import json

import pytest


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def step(kind, metadata=None, **members):
    out = {"kind": kind, "fit_scope": "stateless", **members}
    if metadata is not None:
        out["metadata"] = metadata
    return out


def mat(source="s1", rep="r", metadata=None, **members):
    return step("materialize", metadata, source_id=source, output_representation=rep, **members)


def adapt(adapter_id="a", metadata=None, **members):
    return step("adapt", metadata, adapter_id=adapter_id, **members)


def plan(*steps, plan_id="p", out="r", **members):
    return compact({"id": plan_id, "steps": list(steps), "output_representation": out, **members})


def raised(nd, doc):
    with pytest.raises(nd.NomvikDataError) as info:
        nd.validate_data_plan_json(doc)
    return info.value


def assert_validation(err, nd, message):
    assert type(err) is nd.NomvikDataContractError
    assert str(err) == "data contract validation failed: " + message
    assert err.category == "data"
    assert err.code == "data_contract_validation"
    assert err.context == {"detail": message}


# A plan as the planner lays it out: two sources feeding one port through an
# adapter each, aligned, then joined; a second port reusing source s1.
PLANNER_LIKE = plan(
    mat("s1", "R", {"output": "src:s1"}),
    adapt("a1", {"input": "src:s1", "output": "step:adapt:0", "adapter_params": {}, "adapter_version": "1"},
          source_id="s1", input_representation="R", output_representation="Q", fit_scope="fold_train"),
    mat("s2", "Q", {"output": "src:s2"}),
    step("align", {"inputs": ["step:adapt:0", "src:s2"], "output": "step:align:0", "alignment": "x"},
         input_representation="Q", output_representation="Q"),
    step("join", {"inputs": ["step:align:0"], "output": "port:x"}, input_representation="Q",
         output_representation="Q"),
    mat("s1", "R", {"output": "src:s1"}),
    step("join", {"inputs": ["src:s1"], "output": "port:y"}, input_representation="R", output_representation="R"),
    out="R",
    issues=[{"code": "ambiguous_path", "message": "m", "choices": ["a -> b", "c"]}],
)


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(plan(mat()), id="one materialize step"),
        pytest.param(PLANNER_LIKE, id="planner layout"),
        pytest.param(plan(mat(), adapt(metadata={"input": "src:s1"})), id="implicit source output consumed"),
        pytest.param(plan(mat(rep=None), plan_id="p", out="anything"), id="final step without representation"),
        pytest.param(plan(mat(), step("join"), out="other"), id="join consuming nothing, no representation"),
        pytest.param(plan(mat(), mat()), id="same source twice, implicit name"),
        pytest.param(plan(mat(rep=None), mat(rep=None), out="x"), id="same source twice, no representation"),
        pytest.param(plan(mat(metadata={"output": "src:s1"}), mat()), id="explicit then implicit name"),
        pytest.param(plan(mat(metadata={"output": "n"}), mat(metadata={"output": "n"})), id="explicit name twice"),
        pytest.param(plan(mat(), adapt(metadata={"input": "src:s1"}, input_representation=None)),
                     id="consumer without input representation"),
        pytest.param(plan(mat(rep=None), adapt(metadata={"input": "src:s1"}, input_representation="zz")),
                     id="publisher without output representation"),
        pytest.param(plan(mat(), mat("s2"), step("collate", {"input": "src:s1", "inputs": ["src:s2", "src:s1"]},
                                                 input_representation="r")),
                     id="input and inputs together, names repeated"),
        pytest.param(plan(mat(), step("align", adapter_id="x"), step("join", adapter_id="y:z")),
                     id="adapter id on other kinds"),
        pytest.param(plan(mat(), step("align", {"output": "aligned"}), step("join", {"inputs": ["aligned"]})),
                     id="align publishes, join consumes"),
        pytest.param(plan(mat(requires_user_choice=True, fit_scope="full_train")), id="flags and scope not judged"),
        pytest.param(plan(mat(metadata={"other": [1], "output ": 5})), id="other metadata keys carried"),
        pytest.param(plan(mat(), issues=[{"code": "", "message": ""}]), id="issues not judged"),
        pytest.param(plan(mat(), plan_id=" p "), id="id with surrounding spaces"),
        pytest.param(compact(["p", [["materialize", "s1", None, None, "r", "stateless"]], "r"]), id="array forms"),
        pytest.param(compact({"id": "p", "steps": [mat()], "output_representation": "r", "x": 1}),
                     id="unknown member ignored"),
    ],
)
def test_valid_plans_return_none(nd, doc):
    assert nd.validate_data_plan_json(doc) is None


STEP = "data plan `p` step {}: {}"


@pytest.mark.parametrize(
    "doc, message",
    [
        pytest.param(plan(mat(), plan_id="  "), "data plan id is empty", id="blank id"),
        pytest.param(plan(mat(), plan_id=""), "data plan id is empty", id="empty id"),
        pytest.param(plan(mat(), plan_id="\u3000\u00a0"), "data plan id is empty", id="unicode white space id"),
        pytest.param(plan(plan_id=" "), "data plan id is empty", id="id judged before steps"),
        pytest.param(plan(), "data plan `p` contains no steps", id="no steps"),
        pytest.param(plan(plan_id="a b "), "data plan `a b ` contains no steps", id="id quoted as it stands"),
        pytest.param(plan(mat(source=None)), "data plan `p` step 0 materializes without source_id",
                     id="materialize without source"),
        pytest.param(plan(mat(), mat(), mat(), adapt(adapter_id=None, metadata={"input": 5})),
                     "data plan `p` step 3 adapts without adapter_id", id="adapt without adapter id, checked first"),
        pytest.param(plan(mat(), step("align", adapter_id="  ")), STEP.format(1, "adapter_id must not be empty"),
                     id="blank adapter id on align"),
        pytest.param(plan(mat(), adapt("")), STEP.format(1, "adapter_id must not be empty"), id="empty adapter id"),
        pytest.param(plan(mat(), adapt(metadata={"input": 5})), STEP.format(1, "input must be a string"),
                     id="input not a string"),
        pytest.param(plan(mat(), adapt(metadata={"input": None})), STEP.format(1, "input must be a string"),
                     id="input null"),
        pytest.param(plan(mat(), adapt(metadata={"inputs": "x"})), STEP.format(1, "inputs must be an array"),
                     id="inputs not an array"),
        pytest.param(plan(mat(), adapt(metadata={"inputs": []})), STEP.format(1, "inputs must not be empty"),
                     id="inputs empty"),
        pytest.param(plan(mat(), adapt(metadata={"inputs": ["src:s1", 2, None]})),
                     STEP.format(1, "inputs must contain strings"), id="inputs not all strings"),
        pytest.param(plan(mat(), adapt(metadata={"input": "nowhere", "inputs": [3]})),
                     STEP.format(1, "inputs must contain strings"), id="shapes judged before references"),
        pytest.param(plan(adapt()), STEP.format(0, "must materialize a source before consuming data"),
                     id="adapt first"),
        pytest.param(plan(step("join")), STEP.format(0, "must materialize a source before consuming data"),
                     id="join first"),
        pytest.param(plan(adapt(metadata={"input": 5})), STEP.format(0, "input must be a string"),
                     id="input shape judged before the first-step rule"),
        pytest.param(plan(mat(metadata={"input": "src:s1"})), STEP.format(0, "input `src:s1` references no earlier output"),
                     id="materialize consuming its own name"),
        pytest.param(plan(mat(), adapt(metadata={"input": "src:s2"})),
                     STEP.format(1, "input `src:s2` references no earlier output"), id="unknown input"),
        pytest.param(plan(mat(), adapt(metadata={"input": "later"}), step("join", {"output": "later"})),
                     STEP.format(1, "input `later` references no earlier output"), id="forward reference"),
        pytest.param(plan(mat(), step("join", {"inputs": ["src:s1", "x"], "output": "x"})),
                     STEP.format(1, "input `x` references no earlier output"), id="own output is not earlier"),
        pytest.param(plan(mat(rep="a"), adapt(metadata={"input": "src:s1"}, input_representation="b")),
                     STEP.format(1, "input `src:s1` representation `a` does not match `b`"),
                     id="representation mismatch"),
        pytest.param(plan(mat(rep="b"), mat("s2", rep="a"),
                          step("join", {"input": "src:s1", "inputs": ["src:s2"]}, input_representation="b")),
                     STEP.format(2, "input `src:s2` representation `a` does not match `b`"),
                     id="mismatch on a later name"),
        pytest.param(plan(mat(rep="a"), mat(rep="b"), out="b"), STEP.format(1, "duplicate output `src:s1`"),
                     id="same source, other representation"),
        pytest.param(plan(mat(rep="a"), mat(rep=None), out="a"), STEP.format(1, "duplicate output `src:s1`"),
                     id="same source, representation dropped"),
        pytest.param(plan(mat(metadata={"output": "n"}), mat("s2", metadata={"output": "n"})),
                     STEP.format(1, "duplicate output `n`"), id="other source, same name"),
        pytest.param(plan(mat(), adapt(metadata={"input": "src:s1", "output": "src:s1"}, source_id="s1",
                                       output_representation="r")),
                     STEP.format(1, "duplicate output `src:s1`"), id="adapt reuses a source name, all else equal"),
        pytest.param(plan(mat(), adapt(metadata={"input": "src:s1", "output": "o"}), mat(metadata={"output": "o"})),
                     STEP.format(2, "duplicate output `o`"), id="materialize reuses an adapt name"),
        pytest.param(plan(mat(), step("join", {"output": "j"}), step("join", {"output": "j"})),
                     STEP.format(2, "duplicate output `j`"), id="join twice under one name"),
        pytest.param(plan(mat(metadata={"output": ""})), STEP.format(0, "output must be a nonempty string"),
                     id="empty output"),
        pytest.param(plan(mat(metadata={"output": " \t"})), STEP.format(0, "output must be a nonempty string"),
                     id="blank output"),
        pytest.param(plan(mat(metadata={"output": 7})), STEP.format(0, "output must be a nonempty string"),
                     id="output not a string"),
        pytest.param(plan(mat(), step("join", {"output": None})), STEP.format(1, "output must be a nonempty string"),
                     id="output null"),
        pytest.param(plan(mat(rep="x"), out="y"), "data plan `p` output representation does not match its final step",
                     id="final representation differs"),
        pytest.param(plan(mat(rep="y"), mat("s2", rep="x"), out="y"),
                     "data plan `p` output representation does not match its final step",
                     id="only the final step counts"),
    ],
)
def test_plan_rules(nd, doc, message):
    assert_validation(raised(nd, doc), nd, message)


def past(doc, token):
    """The column just past the first occurrence of token in a one-line
    document: where a fault on a taken token, or on a closed container, is
    reported."""
    return doc.index(token) + len(token)


@pytest.mark.parametrize(
    "doc, message, token",
    [
        pytest.param('{"id":"p","steps":[]}', "missing field `output_representation`", "}", id="no output"),
        pytest.param('{"steps":[],"output_representation":"r"}', "missing field `id`", "}", id="no id"),
        pytest.param('{"id":"p","steps":[{"kind":"join"}],"output_representation":"r"}',
                     "missing field `fit_scope`", "}", id="step without fit scope"),
        pytest.param('{"id":"p","steps":[{"kind":"split","fit_scope":"stateless"}],"output_representation":"r"}',
                     "unknown variant `split`, expected one of `materialize`, `adapt`, `align`, `join`, `collate`",
                     '"split"', id="unknown kind"),
        pytest.param('{"id":"p","steps":[{"kind":"join","fit_scope":"train"}],"output_representation":"r"}',
                     "unknown variant `train`, expected one of `stateless`, `fold_train`, `full_train`, "
                     "`inference_only`", '"train"', id="unknown fit scope"),
        pytest.param(plan(mat("s 1")), "invalid identifier `s 1`: identifier contains unsupported characters",
                     '"s 1"', id="source id outside the grammar"),
        pytest.param(plan(mat(), out="r r"), "invalid identifier `r r`: identifier contains unsupported characters",
                     '"r r"}', id="plan representation outside the grammar, placed once its object closes"),
        pytest.param(plan(mat(metadata=[])), "invalid type: sequence, expected a map", '"metadata":',
                     id="metadata not an object"),
        pytest.param(plan(mat(requires_user_choice=None)), "invalid type: null, expected a boolean", "null",
                     id="flag null"),
        pytest.param(plan(mat(), issues=[["c"]]), "invalid length 1, expected struct PlanIssue with 3 elements",
                     '["c"]', id="short issue"),
        pytest.param(plan(mat(), issues=[{"code": "c", "message": "m", "choices": [1]}]),
                     "invalid type: integer `1`, expected a string", "[1", id="choice not a string"),
        pytest.param(compact(["p", [["materialize", "s1"]], "r"]),
                     "invalid length 2, expected struct DataPlanStep with 8 elements", '"s1"]',
                     id="short step array"),
        pytest.param(compact(["p", []]), "invalid length 2, expected struct DataPlan with 4 elements", "[]]",
                     id="short plan array"),
        pytest.param('{"id":"p","id":"p"}', "duplicate field `id`", '"p","id"', id="duplicate member"),
        pytest.param("[1]", "invalid type: integer `1`, expected a string", "1", id="id not a string"),
    ],
)
def test_plan_reading_errors(nd, doc, message, token):
    err = raised(nd, doc)
    assert type(err) is nd.NomvikDataCompatibilityError
    assert err.code == "serialization_error"
    assert str(err) == f"serialization error: {message} at line 1 column {past(doc, token)}"
