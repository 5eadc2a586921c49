"""Plan the example dataset into the input of a model that takes one numeric
table, and print the plan.

The dataset (schema.json) has two sources: NIR spectra of milled grain and a
soil analysis table with mixed column types. The model (model_input.json)
takes a single rank-2 numeric table, fed by any number of sources. The
registry (registry.json) is the builtin one, and the request (request.json)
allows adapters with fitted state, so the soil table can be encoded.

    python3 examples/plan_example.py            # the plan, indented
    python3 examples/plan_example.py --compact  # the plan as returned
"""

import json
import pathlib
import sys

import nomvik_data as nd

HERE = pathlib.Path(__file__).resolve().parent
DOCUMENTS = ("schema.json", "model_input.json", "registry.json", "request.json")


def documents():
    """The four example documents, as text, in the order the planner takes them."""
    return [(HERE / name).read_text(encoding="utf-8") for name in DOCUMENTS]


def plan():
    """The plan as the library returns it: compact JSON text."""
    return nd.plan_model_input_json(*documents())


def describe(plan_doc):
    """One line per step: what it does and the names it wires together."""
    lines = []
    for n, step in enumerate(plan_doc["steps"]):
        meta = step["metadata"]
        consumed = ([meta["input"]] if "input" in meta else []) + meta.get("inputs", [])
        what = step["adapter_id"] or step["source_id"] or ""
        lines.append(f"{n:2} {step['kind']:<11} {what:<26} {', '.join(consumed) or '-':<30} -> {meta.get('output')}"
                     f"  [{step['output_representation']}, {step['fit_scope']}]")
    return "\n".join(lines)


def main(argv):
    try:
        text = plan()
    except nd.NomvikDataError as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    if "--compact" in argv:
        print(text)
        return 0
    plan_doc = json.loads(text)
    print(json.dumps(plan_doc, indent=2))
    # A step-by-step summary on stderr, so that stdout stays one JSON document.
    print(describe(plan_doc), file=sys.stderr)
    for issue in plan_doc["issues"]:
        print(f"issue {issue['code']}: {issue['message']} {issue['choices']}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
