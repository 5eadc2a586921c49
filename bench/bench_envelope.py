"""Speed of building and validating coordinator data-plan envelopes.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/bench_envelope.py [--rows N] [--sources N]

Prints wall-clock figures (best and median of five calls) for:
  - build_coordinator_data_plan_envelope_json over a schema of --sources
    sources (default 5,000), a plan materializing every source, and a relation
    table of --rows rows (default 300,000), a quarter of them augmented, every
    row naming a source and a target: the builder checks every plan step and
    every row against the schema, fingerprints schema, plan and table, and
    converts the table into coordinator relations;
  - validate_coordinator_data_plan_envelope_json on the envelope it built
    (reading, plan fingerprint recomputed, relation set validated);
  - the same validation on a set whose second half are combo relations, each
    combining two observations of its sample, so the combo component index is
    exercised at full size;
  - the build at a quarter, half and the full size, to show how the cost grows.
"""

import argparse
import json
import statistics
import time

import _nomvik_data as nd


def timed(fn, *args, repeat=5):
    """Best and median wall-clock time over `repeat` calls, and the result.
    Calls that touch a few hundred megabytes of fresh memory vary with what
    the system does to provide it; the best shows the code, the median what
    a caller sees on a busy machine."""
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(*args)
        times.append(time.perf_counter() - t0)
    return Timing(min(times), statistics.median(times)), result


class Timing:
    def __init__(self, best, median):
        self.best, self.median = best, median

    def __str__(self):
        return f"{self.best * 1e3:8.1f} ms (median {self.median * 1e3:.1f} ms)"


def representation():
    return {"id": "r", "type_id": "t", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
            "container": "ndarray"}


def schema(n_sources, n_samples):
    sources = [{"id": f"src{k}", "name": f"source {k}", "type_id": "dense_signal", "modality": "nirs",
                "native_representation": representation(), "sample_key": "sample_id", "granularity": "per_sample"}
               for k in range(n_sources)]
    return json.dumps({"dataset_id": "bench", "sample_ids": [f"s{k}" for k in range(n_samples)], "sources": sources,
                       "targets": {"y": representation()}})


def plan(n_sources):
    steps = [{"kind": "materialize", "source_id": f"src{k}", "fit_scope": "stateless", "output_representation": "r"}
             for k in range(n_sources)]
    return json.dumps({"id": "bench-plan", "steps": steps, "output_representation": "r"})


def relation_table(n_rows, n_sources):
    """Four observations per sample; every fourth row augments the row before
    it and names a sample the schema does not list."""
    rows = []
    for k in range(n_rows):
        r = {"observation_id": f"o{k}", "sample_id": f"s{k // 4}", "source_id": f"src{k % n_sources}",
             "target_id": "y", "group_id": f"g{k // 16}", "repetition_id": f"r{k % 4}"}
        if k % 4 == 3:
            r.update(sample_id=f"aug{k}", augmented=True, origin_id=f"o{k - 1}", group_id=None)
        rows.append(r)
    return json.dumps({"rows": rows})


def with_combos(envelope_text):
    """The envelope with the second half of its relations turned into combo
    units over two other observations of their sample; the relation
    fingerprint is dropped, since it no longer describes the set."""
    env = json.loads(envelope_text)
    records = env["coordinator_relations"]["records"]
    by_sample = {}
    for r in records:
        by_sample.setdefault(r["sample_id"], []).append(r["observation_id"])
    for r in records[len(records) // 2:]:
        others = [o for o in by_sample[r["sample_id"]] if o != r["observation_id"]]
        if len(others) >= 2:
            r.update(unit_level="combo", derived_unit_id=f"combo:{r['observation_id']}",
                     component_observation_ids=others[:2])
    env["relation_fingerprint"] = None
    return json.dumps(env)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--sources", type=int, default=5_000)
    args = parser.parse_args()

    for fraction in (4, 2, 1):
        n_rows = args.rows // fraction
        schema_text = schema(args.sources, n_rows // 4 + 1)
        plan_text = plan(args.sources)
        table_text = relation_table(n_rows, args.sources)
        dt, envelope = timed(nd.build_coordinator_data_plan_envelope_json, schema_text, plan_text, table_text)
        print(f"build: {n_rows:>9,} rows, {args.sources:,} sources "
              f"({(len(schema_text) + len(plan_text) + len(table_text)) / 1e6:.1f} MB in, "
              f"{len(envelope) / 1e6:.1f} MB out): {dt}")

    dt, _ = timed(nd.validate_coordinator_data_plan_envelope_json, envelope)
    print(f"validate: {args.rows:>6,} relations: {dt}")

    combo_text = with_combos(envelope)
    dt, _ = timed(nd.validate_coordinator_data_plan_envelope_json, combo_text)
    print(f"validate with combos: {args.rows:,} relations, half of them combos: {dt}")


if __name__ == "__main__":
    main()
