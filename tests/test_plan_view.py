"""Data plans drawn as a table, a Graphviz graph and a Mermaid flowchart."""

import json
import pathlib
import re
import shutil
import subprocess

import pytest

import nomvik_data as nd
from nomvik_data import plan_view

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
VIEWS = [plan_view.plan_table, plan_view.plan_dot, plan_view.plan_mermaid]


def text(name):
    return (EXAMPLES / name).read_text(encoding="utf-8")


def step(kind, n=None, **members):
    s = {"kind": kind, "fit_scope": members.pop("fit_scope", "stateless"), **members}
    if n is not None:
        s.setdefault("metadata", {})["output"] = n
    return s


def adapter(id_, lossy=False, stateful=False, fit_scope="stateless"):
    return {"id": id_, "version": "1", "input_type": "t", "input_representation": "a", "output_type": "t",
            "output_representation": "b", "cost": 1, "lossy": lossy, "stateful": stateful, "fit_scope": fit_scope}


# Two sources, a lossy adapter, a stateful one, a step that needs a user's
# choice, two ports and an issue with choices.
MARKED_PLAN = {
    "id": "marked",
    "steps": [
        step("materialize", source_id="s1", output_representation="a"),
        step("adapt", "cut", source_id="s1", adapter_id="crop", input_representation="a", output_representation="b",
             metadata={"input": "src:s1", "adapter_version": "2"}),
        step("materialize", source_id="s2", output_representation="a"),
        step("adapt", "scaled", source_id="s2", adapter_id="scale", input_representation="a",
             output_representation="b", fit_scope="fold_train", requires_user_choice=True,
             metadata={"input": "src:s2"}),
        step("join", "port:left", input_representation="b", output_representation="b", metadata={"inputs": ["cut"]}),
        step("join", "port:right", input_representation="b", output_representation="b",
             metadata={"inputs": ["scaled"]}),
    ],
    "output_representation": "b",
    "issues": [{"code": "ambiguous_path", "message": "two ways", "choices": ["x>y", "x>z"]}],
}
MARKED_REGISTRY = {"adapters": [adapter("crop", lossy=True), adapter("scale", stateful=True, fit_scope="fold_train")]}

# Names that need escaping in every drawing: quotes, backslashes, a line
# break, markup characters and text beyond ASCII.
AWKWARD = 'odd "name" \\N <b>|#1 & `x` {y} \u00e9\u2192\nnext'
AWKWARD_PLAN = {
    "id": 'plan "q" \\',
    "steps": [
        step("materialize", source_id="s1"),
        step("align", AWKWARD, metadata={"inputs": ["src:s1"], "alignment": "[x]"}),
        step("collate", metadata={"input": AWKWARD}),
    ],
    "output_representation": "r",
}


def example_plan():
    return nd.plan_model_input_json(*map(text, ("schema.json", "model_input.json", "registry.json", "request.json")))


def as_arrays(plan):
    """The same plan with every record in its array form."""
    members = ("kind", "source_id", "adapter_id", "input_representation", "output_representation", "fit_scope",
               "requires_user_choice", "metadata")
    steps = [[s.get(m, False if m == "requires_user_choice" else {} if m == "metadata" else None) for m in members]
             for s in plan["steps"]]
    issues = [[i["code"], i["message"], i.get("choices", [])] for i in plan.get("issues", [])]
    return [plan["id"], steps, plan["output_representation"], issues]


PLANS = {
    "example": (example_plan, lambda: text("registry.json")),
    "marked": (lambda: json.dumps(MARKED_PLAN), lambda: json.dumps(MARKED_REGISTRY)),
    "awkward": (lambda: json.dumps(AWKWARD_PLAN), lambda: None),
}


# ---- the table

def test_table_has_one_line_per_step_then_the_issues():
    lines = plan_view.plan_table(json.dumps(MARKED_PLAN), json.dumps(MARKED_REGISTRY)).splitlines()
    assert len(lines) == len(MARKED_PLAN["steps"]) + 1
    assert lines[0].split() == [
        "0", "materialize", "s1", "-", "->", "src:s1", "[a,", "stateless]"]
    assert lines[1].split() == ["1", "adapt", "crop", "src:s1", "->", "cut", "[b,", "stateless]", "lossy"]
    assert lines[3].split() == ["3", "adapt", "scale", "src:s2", "->", "scaled", "[b,", "fold_train]", "user",
                                "choice"]
    assert lines[4].split() == ["4", "join", "cut", "->", "port:left", "[b,", "stateless]"]
    assert lines[-1] == "issue ambiguous_path: two ways (choices: x>y | x>z)"


def test_table_of_the_example_plan():
    lines = plan_view.plan_table(example_plan()).splitlines()
    assert [line.split()[1] for line in lines] == ["materialize", "adapt", "materialize", "adapt", "align", "join"]
    assert lines[4].split()[2:6] == ["step:adapt:0,", "step:adapt:1", "->", "step:align:0"]


def test_lossy_marks_need_the_registry():
    plain = plan_view.plan_table(json.dumps(MARKED_PLAN))
    assert "lossy" not in plain
    assert "lossy" in plan_view.plan_table(json.dumps(MARKED_PLAN), json.dumps(MARKED_REGISTRY))


# ---- the same plan in any form, and errors as the library raises them

@pytest.mark.parametrize("view", VIEWS, ids=lambda v: v.__name__)
@pytest.mark.parametrize("plan", [MARKED_PLAN, AWKWARD_PLAN], ids=["marked", "awkward"])
def test_array_form_draws_the_same(view, plan):
    assert view(json.dumps(as_arrays(plan))) == view(json.dumps(plan))


@pytest.mark.parametrize("view", VIEWS, ids=lambda v: v.__name__)
@pytest.mark.parametrize(
    "plan, registry, error, code",
    [
        pytest.param("{", None, nd.NomvikDataCompatibilityError, "serialization_error", id="unreadable-plan"),
        pytest.param(json.dumps({**MARKED_PLAN, "steps": []}), None, nd.NomvikDataContractError,
                     "data_contract_validation", id="invalid-plan"),
        pytest.param(json.dumps(MARKED_PLAN), '{"adapters":[{"id":"x"}]}', nd.NomvikDataCompatibilityError,
                     "serialization_error", id="unreadable-registry"),
    ],
)
def test_documents_are_validated_first(view, plan, registry, error, code):
    with pytest.raises(error) as info:
        view(plan, registry)
    assert info.value.code == code


# ---- Graphviz

DOT = shutil.which("dot")


def shown(label):
    """A DOT label as drawn: backslash escapes resolved, line breaks as \\n."""
    return re.sub(r"\\(.)", lambda m: "\n" if m[1] in "nlr" else m[1], label) if label else None


def graphviz(dot_text):
    """The graph as Graphviz reads it: the graph, its nodes by name, and
    its edges as (tail, head, label as drawn)."""
    if DOT is None:
        pytest.skip("Graphviz's `dot` is not installed (Debian: apt-get install graphviz)")
    proc = subprocess.run([DOT, "-Tjson0"], input=dot_text.encode("utf-8"), capture_output=True)
    assert proc.returncode == 0 and not proc.stderr, proc.stderr.decode()
    graph = json.loads(proc.stdout)
    names = {o["_gvid"]: o["name"] for o in graph.get("objects", [])}
    nodes = {o["name"]: o for o in graph.get("objects", [])}
    edges = [(names[e["tail"]], names[e["head"]], shown(e.get("label"))) for e in graph.get("edges", [])]
    return graph, nodes, edges


@pytest.mark.parametrize("name", PLANS)
def test_graphviz_reads_the_dot_output(name):
    plan, registry = (f() for f in PLANS[name])
    graph, nodes, edges = graphviz(plan_view.plan_dot(plan, registry))
    doc = json.loads(plan)
    steps = doc["steps"]
    assert graph["name"] == doc["id"].replace("\\", "\\\\")
    assert {f"step{n}" for n in range(len(steps))} <= set(nodes)
    # Every consumed name is an edge into its step, labelled with the name.
    for n, s in enumerate(steps):
        meta = s.get("metadata", {})
        consumed = ([meta["input"]] if "input" in meta else []) + meta.get("inputs", [])
        assert sorted(label for _, head, label in edges if head == f"step{n}" and label is not None) == \
            sorted(c.replace("\n", " ") for c in consumed)


def test_dot_labels_survive_escaping():
    # A backslash is drawn as itself (not "\\N", the node's name), quotes
    # stay in the label, a line break inside a name becomes a space.
    graph, nodes, edges = graphviz(plan_view.plan_dot(json.dumps(AWKWARD_PLAN)))
    assert graph["name"] == AWKWARD_PLAN["id"].replace("\\", "\\\\")
    assert ("step1", "step2", AWKWARD.replace("\n", " ")) in edges
    assert shown(nodes["step1"]["label"]) == "1 align ([x])\n-"


def test_dot_marks_each_kind_of_step():
    _, nodes, _ = graphviz(plan_view.plan_dot(json.dumps(MARKED_PLAN), json.dumps(MARKED_REGISTRY)))
    assert "dashed" in nodes["step1"]["style"] and "filled" not in nodes["step1"]["style"]
    assert set(nodes["step3"]["style"].split(",")) == {"filled", "bold"}
    assert "style" not in nodes["step0"]
    assert nodes["issues"]["shape"] == "note"


# ---- Mermaid

_MERMAID_NODE = re.compile(r'^  (\w+)(\[\(|\[/|\[\\|\{\{|\[|>)"([^"]*)"(\)\]|\\\]|/\]|\}\}|\])$')
_MERMAID_EDGE = re.compile(r'^  (\w+) -->(?:\|"([^"]*)"\|)? (\w+)$')
_MERMAID_CLASS = re.compile(r"^  class ([\w,]+) (\w+)$")


def mermaid(text):
    """The flowchart's nodes {id: (opening, label)}, edges and classes, every
    line accounted for: a line of any other form fails the test."""
    lines = text.splitlines()
    assert lines[0] == "flowchart LR"
    nodes, edges, classes, styles = {}, [], {}, []
    for line in lines[1:]:
        if m := _MERMAID_NODE.match(line):
            assert m[1] not in nodes, line
            nodes[m[1]] = (m[2], m[3])
        elif m := _MERMAID_EDGE.match(line):
            edges.append((m[1], m[3], m[2]))
        elif m := _MERMAID_CLASS.match(line):
            for node in m[1].split(","):
                classes.setdefault(node, set()).add(m[2])
        elif line.startswith("  classDef "):
            styles.append(line.split()[1])
        else:
            raise AssertionError(f"unexpected line {line!r}")
    for tail, head, _ in edges:
        assert tail in nodes and head in nodes
    assert set().union(*classes.values()) <= set(styles) if classes else not styles
    return nodes, edges, classes


def unescape(label):
    return re.sub(r"#(\w+);", lambda m: {"quot": '"', "amp": "&", "lt": "<", "gt": ">"}.get(
        m[1], chr(int(m[1])) if m[1].isdigit() else m[0]), label)


@pytest.mark.parametrize("name", PLANS)
def test_mermaid_output_is_well_formed(name):
    plan, registry = (f() for f in PLANS[name])
    nodes, edges, _ = mermaid(plan_view.plan_mermaid(plan, registry))
    steps = json.loads(plan)["steps"]
    assert {f"step{n}" for n in range(len(steps))} <= set(nodes)
    for n, s in enumerate(steps):
        meta = s.get("metadata", {})
        consumed = ([meta["input"]] if "input" in meta else []) + meta.get("inputs", [])
        assert sorted(unescape(label) for _, head, label in edges if head == f"step{n}" and label is not None) == \
            sorted(c.replace("\n", " ") for c in consumed)


def test_mermaid_shapes_and_escapes():
    nodes, edges, _ = mermaid(plan_view.plan_mermaid(json.dumps(AWKWARD_PLAN)))
    assert nodes["source0"] == ("[(", "source s1")
    assert nodes["step1"] == ("[/", "1 align ([x])<br/>-")
    assert nodes["step2"][0] == "[\\"
    (label,) = [label for tail, head, label in edges if (tail, head) == ("step1", "step2")]
    assert unescape(label) == AWKWARD.replace("\n", " ")
    assert not set(label) & set('"<>|`')


def test_mermaid_marks_each_kind_of_step():
    nodes, _, classes = mermaid(plan_view.plan_mermaid(json.dumps(MARKED_PLAN), json.dumps(MARKED_REGISTRY)))
    assert classes == {"step1": {"lossy"}, "step3": {"stateful", "userChoice"}}
    assert nodes["out0"] == ("{{", "port left<br/>b") and nodes["out1"] == ("{{", "port right<br/>b")
    assert nodes["issues"][0] == ">"
    assert unescape(nodes["issues"][1]) == "issues<br/>ambiguous_path: two ways (choices: x>y | x>z)"
