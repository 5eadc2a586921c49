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
from nomvik_data.plan_view import plan_table

HERE = pathlib.Path(__file__).resolve().parent
DOCUMENTS = ("schema.json", "model_input.json", "registry.json", "request.json")


def documents():
    """The four example documents, as text, in the order the planner takes them."""
    return [(HERE / name).read_text(encoding="utf-8") for name in DOCUMENTS]


def plan():
    """The plan as the library returns it: compact JSON text."""
    return nd.plan_model_input_json(*documents())


def main(argv):
    try:
        text = plan()
    except nd.NomvikDataError as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    if "--compact" in argv:
        print(text)
        return 0
    print(json.dumps(json.loads(text), indent=2))
    # A step-by-step summary on stderr, so that stdout stays one JSON document
    # (the table `nomvik-data plan --format table` prints).
    print(plan_table(text, documents()[2]), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
