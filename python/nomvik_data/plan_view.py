"""A data plan drawn for people: a step table, a Graphviz graph, a Mermaid flowchart.

Each view reads a plan document (the text `plan_model_input_json` returns, or
any plan that `validate_data_plan_json` accepts, array forms included),
validates it first, and returns text:

    plan_table(plan)                    one line per step, then the plan's issues
    plan_dot(plan, registry)            a `digraph` for Graphviz's dot
    plan_mermaid(plan, registry)        a `flowchart` for a Markdown page

The graphs draw each source, each step (adapt steps with their adapter and
fit scope), every output no later step consumes (the model's ports, for a
planner's plan) and an edge per data-flow name. Steps that fit state
(`fit_scope` other than stateless), that need a user's choice, or whose
adapter the registry marks lossy are marked; lossy marks need the registry
the plan was made with, since a plan does not record them.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import _nomvik_data as _nd

__all__ = ["plan_table", "plan_dot", "plan_mermaid"]

# Member names in declaration order: the array form of each record lists
# its values in this order, trailing ones optional.
_PLAN_MEMBERS = ("id", "steps", "output_representation", "issues")
_STEP_MEMBERS = ("kind", "source_id", "adapter_id", "input_representation", "output_representation",
                 "fit_scope", "requires_user_choice", "metadata")
_ISSUE_MEMBERS = ("code", "message", "choices")
_ADAPTER_MEMBERS = ("id", "version", "input_type", "input_representation", "output_type",
                    "output_representation", "cost", "lossy", "supervised", "stateful", "deterministic",
                    "fit_scope", "params")


def _record(value: Any, members: Sequence[str]) -> dict[str, Any]:
    """A record read from its object or array form, as an object."""
    if isinstance(value, list):
        return dict(zip(members, value))
    return dict(value)


@dataclass
class _Step:
    index: int
    kind: str
    source_id: str | None
    adapter_id: str | None
    input_representation: str | None
    output_representation: str | None
    fit_scope: str
    user_choice: bool
    consumes: list[str]
    output: str | None
    metadata: dict[str, Any]
    lossy: bool = False
    stateful: bool = False
    # The step each consumed name comes from, resolved in plan order.
    sources: list[int] = field(default_factory=list)


@dataclass
class _Plan:
    id: str
    output_representation: str
    steps: list[_Step]
    issues: list[dict[str, Any]]
    # Published names that no later step consumes, with the step that
    # published each last.
    outputs: list[tuple[str, int]]


def _read(plan_json: str, adapter_registry_json: str | None) -> _Plan:
    _nd.validate_data_plan_json(plan_json)
    adapters: dict[str, dict[str, Any]] = {}
    if adapter_registry_json is not None:
        _nd.validate_adapter_registry_json(adapter_registry_json)
        registry = _record(json.loads(adapter_registry_json), ("adapters",))
        for item in registry.get("adapters", []):
            adapter = _record(item, _ADAPTER_MEMBERS)
            adapters[adapter["id"]] = adapter

    doc = _record(json.loads(plan_json), _PLAN_MEMBERS)
    steps: list[_Step] = []
    published: dict[str, int] = {}
    consumed: set[str] = set()
    for n, item in enumerate(doc["steps"]):
        s = _record(item, _STEP_MEMBERS)
        meta: dict[str, Any] = s.get("metadata") or {}
        names = ([meta["input"]] if "input" in meta else []) + list(meta.get("inputs", []))
        output = meta.get("output")
        if output is None and s["kind"] == "materialize":
            output = f"src:{s['source_id']}"
        adapter = adapters.get(s.get("adapter_id") or "", {})
        step = _Step(
            index=n, kind=s["kind"], source_id=s.get("source_id"), adapter_id=s.get("adapter_id"),
            input_representation=s.get("input_representation"),
            output_representation=s.get("output_representation"), fit_scope=s["fit_scope"],
            user_choice=bool(s.get("requires_user_choice", False)), consumes=names, output=output, metadata=meta,
            lossy=bool(adapter.get("lossy", False)),
            stateful=s["fit_scope"] != "stateless" or bool(adapter.get("stateful", False)),
            sources=[published[name] for name in names],
        )
        consumed.update(names)
        if output is not None:
            published[output] = n
        steps.append(step)
    outputs = [(name, n) for name, n in published.items() if name not in consumed]
    outputs.sort(key=lambda item: item[1])
    issues = [_record(i, _ISSUE_MEMBERS) for i in doc.get("issues", [])]
    return _Plan(doc["id"], doc["output_representation"], steps, issues, outputs)


def _marks(step: _Step) -> list[str]:
    return [mark for mark, on in (("stateful", step.stateful), ("lossy", step.lossy),
                                  ("user choice", step.user_choice)) if on]


# ---- table

def plan_table(plan_json: str, adapter_registry_json: str | None = None) -> str:
    """One line per step, then one per issue of the plan.

    Each step line holds its number, kind, adapter (or source), the names it
    consumes, the name it publishes, and its output representation and fit
    scope, followed by its marks (stateful, lossy, user choice) if any.
    Raises what `validate_data_plan_json` (and, given a registry,
    `validate_adapter_registry_json`) raises for the documents.

        print(plan_table(nd.plan_model_input_json(schema, spec, registry, request)))
    """
    plan = _read(plan_json, adapter_registry_json)
    lines = []
    for step in plan.steps:
        what = step.adapter_id or step.source_id or ""
        marks = "".join(f" {m}" for m in _marks(step) if m != "stateful")
        lines.append(f"{step.index:2} {step.kind:<11} {what:<26} {', '.join(step.consumes) or '-':<30} "
                     f"-> {step.output or '-'}  [{step.output_representation or '-'}, {step.fit_scope}]{marks}")
    lines.extend(f"issue {text}" for text in _issue_lines(plan))
    return "\n".join(lines)


# ---- graphs

@dataclass(frozen=True)
class _Node:
    id: str
    label: list[str]
    shape: str
    marks: tuple[str, ...] = ()


@dataclass(frozen=True)
class _Edge:
    tail: str
    head: str
    label: str | None = None


def _graph(plan: _Plan) -> tuple[list[_Node], list[_Edge]]:
    """The plan as nodes and edges, in plan order: the drawing only styles them."""
    nodes: list[_Node] = []
    edges: list[_Edge] = []
    sources: dict[str, str] = {}
    for step in plan.steps:
        if step.kind == "materialize" and step.source_id is not None and step.source_id not in sources:
            sources[step.source_id] = f"source{len(sources)}"
            nodes.append(_Node(sources[step.source_id], [f"source {step.source_id}"], "source"))
    for step in plan.steps:
        sid = f"step{step.index}"
        representation = step.output_representation or "-"
        if step.kind == "materialize":
            label = [f"{step.index} materialize {step.source_id}", representation]
        elif step.kind == "adapt":
            version = step.metadata.get("adapter_version")
            title = f"{step.index} adapt {step.adapter_id}" + (f" {version}" if isinstance(version, str) else "")
            label = [title, f"{step.input_representation or '-'} \u2192 {representation}", f"fit: {step.fit_scope}"]
        elif step.kind == "align":
            mode = step.metadata.get("alignment")
            label = [f"{step.index} align" + (f" ({mode})" if isinstance(mode, str) else ""), representation]
        else:
            label = [f"{step.index} {step.kind}", representation]
        marks = tuple(_marks(step))
        nodes.append(_Node(sid, label + ([", ".join(marks)] if marks else []), step.kind, marks))
        if step.kind == "materialize" and step.source_id is not None:
            edges.append(_Edge(sources[step.source_id], sid))
        for name, source in zip(step.consumes, step.sources):
            edges.append(_Edge(f"step{source}", sid, name))
    for k, (name, n) in enumerate(plan.outputs):
        port = name[len("port:"):] if name.startswith("port:") else None
        label = [f"port {port}" if port is not None else f"output {name}"]
        shown = plan.steps[n].output_representation
        nodes.append(_Node(f"out{k}", label + ([shown] if shown else []), "output"))
        edges.append(_Edge(f"step{n}", f"out{k}"))
    return nodes, edges


def _issue_lines(plan: _Plan) -> list[str]:
    """Each issue as "code: message (choices: a | b)"."""
    return [f"{i['code']}: {i['message']}" + (f" (choices: {' | '.join(i['choices'])})" if i.get("choices") else "")
            for i in plan.issues]


# Graphviz: shapes by node kind; marked steps are filled, lossy ones dashed
# and user choices drawn bold, so a mark shows even in black and white.
_DOT_SHAPES = {"source": "cylinder", "materialize": "box", "adapt": "box", "align": "trapezium",
               "join": "invtrapezium", "collate": "invtrapezium", "output": "doubleoctagon"}


def _dot_text(text: str) -> str:
    """A DOT double-quoted string: quotes and backslashes escaped, line
    breaks and other control characters kept out of the drawing."""
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + "".join(" " if ord(c) < 32 or ord(c) == 127 else c for c in out) + '"'


def _dot_label(lines: list[str]) -> str:
    # Each line escaped on its own; the escape \n between them is DOT's
    # centred line break.
    return '"' + "\\n".join(_dot_text(line)[1:-1] for line in lines) + '"'


def plan_dot(plan_json: str, adapter_registry_json: str | None = None) -> str:
    """The plan as a Graphviz `digraph` (render with `dot -Tsvg`).

    Sources are cylinders, steps boxes (align and join as trapezia), the
    plan's unconsumed outputs (its ports) double octagons; each edge carries
    the data-flow name it stands for. Stateful steps are filled, lossy ones
    dashed, steps that need a user's choice bold; the plan's issues are a
    note. Raises what `validate_data_plan_json` (and, given a registry,
    `validate_adapter_registry_json`) raises for the documents.

        plan_dot(plan, registry)   # 'digraph "wheat-protein-plan" {\\n  rankdir=LR; ...'
    """
    plan = _read(plan_json, adapter_registry_json)
    nodes, edges = _graph(plan)
    title = f"data plan {plan.id} \u2192 {plan.output_representation}"
    lines = [
        f"digraph {_dot_text(plan.id)} {{",
        "  rankdir=LR;",
        f"  label={_dot_text(title)};",
        "  labelloc=t;",
        '  fontname="Helvetica";',
        '  node [fontname="Helvetica", fontsize=11];',
        '  edge [fontname="Helvetica", fontsize=9];',
    ]
    for node in nodes:
        attrs = [f"shape={_DOT_SHAPES.get(node.shape, 'box')}", f"label={_dot_label(node.label)}"]
        styles = []
        if "stateful" in node.marks:
            styles.append("filled")
            attrs.append('fillcolor="#fde9b8"')
        if "lossy" in node.marks:
            styles.append("dashed")
            attrs.append('color="#c0392b"')
        if "user choice" in node.marks:
            styles.append("bold")
        if styles:
            attrs.append(f"style={_dot_text(','.join(styles))}")
        lines.append(f"  {node.id} [{', '.join(attrs)}];")
    for edge in edges:
        label = f" [label={_dot_text(edge.label)}]" if edge.label is not None else ""
        lines.append(f"  {edge.tail} -> {edge.head}{label};")
    issues = _issue_lines(plan)
    if issues:
        lines.append(f"  issues [shape=note, label={_dot_label(['issues', *issues])}];")
    lines.append("}")
    return "\n".join(lines)


# Mermaid: node shapes by kind, marks as classes styled below the graph.
def _mermaid_box(label: str) -> str:
    return f"[{label}]"


_MERMAID_SHAPES: dict[str, Callable[[str], str]] = {
    "source": lambda t: f"[({t})]",
    "align": lambda t: f"[/{t}\\]",
    "join": lambda t: f"[\\{t}/]",
    "collate": lambda t: f"[\\{t}/]",
    "output": lambda t: f"{{{{{t}}}}}",
}
_MERMAID_CLASSES = {"stateful": "stateful", "lossy": "lossy", "user choice": "userChoice"}
_MERMAID_STYLES = (
    "  classDef stateful fill:#fde9b8,stroke:#8a6d1f",
    "  classDef lossy stroke:#c0392b,stroke-dasharray:5 3",
    "  classDef userChoice stroke-width:3px",
)
# Characters that Mermaid would read as syntax or markup inside a label,
# written as its entity codes.
_MERMAID_ENTITIES = {'"': "#quot;", "#": "#35;", "&": "#amp;", "<": "#lt;", ">": "#gt;", "|": "#124;",
                     "`": "#96;"}


def _mermaid_text(text: str) -> str:
    return "".join(_MERMAID_ENTITIES.get(c, " " if ord(c) < 32 or ord(c) == 127 else c) for c in text)


def _mermaid_label(lines: list[str]) -> str:
    return '"' + "<br/>".join(_mermaid_text(line) for line in lines) + '"'


def plan_mermaid(plan_json: str, adapter_registry_json: str | None = None) -> str:
    """The plan as a Mermaid `flowchart LR` (inside a ```mermaid block of a
    Markdown page).

    The same graph as `plan_dot`: sources as cylinders, steps as boxes (align
    and join as trapezia), unconsumed outputs (ports) as hexagons, edges
    labelled with data-flow names; stateful, lossy and user-choice steps get
    the classes `stateful`, `lossy` and `userChoice`, styled at the end.
    Raises what `validate_data_plan_json` (and, given a registry,
    `validate_adapter_registry_json`) raises for the documents.

        plan_mermaid(plan)   # 'flowchart LR\\n  source0[("source<br/>nir")]\\n  ...'
    """
    plan = _read(plan_json, adapter_registry_json)
    nodes, edges = _graph(plan)
    lines = ["flowchart LR"]
    for node in nodes:
        shape = _MERMAID_SHAPES.get(node.shape, _mermaid_box)
        lines.append(f"  {node.id}{shape(_mermaid_label(node.label))}")
    for edge in edges:
        label = f"|{_mermaid_label([edge.label])}|" if edge.label is not None else ""
        lines.append(f"  {edge.tail} -->{label} {edge.head}")
    issues = _issue_lines(plan)
    if issues:
        lines.append(f"  issues>{_mermaid_label(['issues', *issues])}]")
    marked: dict[str, list[str]] = {}
    for node in nodes:
        for mark in node.marks:
            marked.setdefault(_MERMAID_CLASSES[mark], []).append(node.id)
    for cls, ids in marked.items():
        lines.append(f"  class {','.join(ids)} {cls}")
    if marked:
        lines.extend(_MERMAID_STYLES)
    return "\n".join(lines)
