"""From checked relations and folds to a coordinator envelope.

The relation table (relations.json) lists every observation of the six plots:
NIR scans (two repetitions for plot-001 and plot-004, one augmented copy of a
plot-002 scan) and soil analyses, each grouped by site. The fold set
(folds.json) holds one site out per fold. This script

1. validates both documents and prints their fingerprints;
2. checks the folds against the relations (no site and no augmentation
   origin on both sides of a fold);
3. shows the check failing on leak.json, a fold set that trains on plot-003
   while holding out the rest of its site;
4. plans the model input (as plan_example.py does) and binds the plan, the
   schema and the relations into a coordinator data-plan envelope, which it
   validates and prints on stdout.

    python3 examples/envelope_example.py
"""

import pathlib
import sys

import nomvik_data as nd

HERE = pathlib.Path(__file__).resolve().parent


def read(name):
    return (HERE / name).read_text(encoding="utf-8")


def main():
    schema, relations, folds = read("schema.json"), read("relations.json"), read("folds.json")

    nd.validate_sample_relation_table_json(relations)
    nd.validate_fold_set_json(folds)
    print("relations", nd.sample_relation_table_fingerprint_json(relations), file=sys.stderr)
    print("folds    ", nd.fold_set_fingerprint_json(folds), file=sys.stderr)

    nd.validate_fold_set_against_sample_relations_json(folds, relations)
    print("folds and relations agree", file=sys.stderr)

    try:
        nd.validate_fold_set_against_sample_relations_json(read("leak.json"), relations)
    except nd.NomvikDataContractError as e:
        print(f"leak caught: error[{e.code}] {e.context['kind']}: {e.context['detail']}", file=sys.stderr)
    else:
        print("a leaking fold set passed", file=sys.stderr)
        return 1

    plan = nd.plan_model_input_json(schema, read("model_input.json"), read("registry.json"), read("request.json"))
    envelope = nd.build_coordinator_data_plan_envelope_json(schema, plan, relations)
    nd.validate_coordinator_data_plan_envelope_json(envelope)
    print(envelope)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except nd.NomvikDataError as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
