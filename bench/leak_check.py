"""Leak and reference check: calls every exported function N times, over
valid and invalid documents alike (each function cycles through its own
argument sets), in one process, and watches the
resident memory, the interpreter's allocated blocks and the number of live
Python objects. After a warm-up they must stay flat.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/leak_check.py --calls 1000000

Prints one line per checkpoint and a verdict; exits 1 when anything grew by
more than the allowance after the warm-up.
"""

import argparse
import gc
import json
import pathlib
import sys
import time

import _nomvik_data as nd

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def calls():
    schema = (EXAMPLES / "schema.json").read_text()
    spec = (EXAMPLES / "model_input.json").read_text()
    registry = (EXAMPLES / "registry.json").read_text()
    request = (EXAMPLES / "request.json").read_text()
    plan = nd.plan_model_input_json(schema, spec, registry, request)
    relations = json.dumps(
        {
            "rows": [
                {"observation_id": "o1", "sample_id": "plot-001", "source_id": "nir", "group_id": "g1"},
                {"observation_id": "o2", "sample_id": "plot-002", "group_id": "g2", "metadata": {"k": [1, 2.5]}},
                {"observation_id": "o3", "sample_id": "plot-003", "augmented": True, "origin_id": "o2"},
            ]
        }
    )
    folds = json.dumps(
        {
            "id": "fs",
            "sample_ids": ["plot-001", "plot-002", "plot-003"],
            "folds": [
                {"fold_id": "f1", "train_sample_ids": ["plot-002", "plot-003"], "validation_sample_ids": ["plot-001"]},
                {"fold_id": "f2", "train_sample_ids": ["plot-001"], "validation_sample_ids": ["plot-002", "plot-003"]},
            ],
        }
    )
    leaking = json.dumps(
        {
            "id": "fs",
            "sample_ids": ["plot-001", "plot-002", "plot-003"],
            "folds": [{"fold_id": "f1", "train_sample_ids": ["plot-002"], "validation_sample_ids": ["plot-001", "plot-003"]}],
        }
    )
    envelope = nd.build_coordinator_data_plan_envelope_json(schema, plan, relations)
    # Every failure path the call frame has: reading errors of each kind,
    # rule failures, argument errors, a str that is not UTF-8.
    broken = ["", "{", "[1,]", '{"id":"a b"}', "null", '"\\ud800"', "[" * 200, '{"rows":[{"observation_id":"o"}]}',
              "\ud800", 5, None]
    out = [
        (nd.version, ()),
        (nd.contract_manifest_json, ()),
        (nd.builtin_data_models_json, ()),
        (nd.builtin_representations_json, ()),
        (nd.builtin_adapter_registry_json, ()),
        (nd.tabular_numeric_model_input_spec_json, ()),
        (nd.validate_dataset_schema_json, (schema,)),
        (nd.dataset_schema_fingerprint_json, (schema,)),
        (nd.validate_model_input_spec_json, (spec,)),
        (nd.validate_adapter_registry_json, (registry,)),
        (nd.plan_model_input_json, (schema, spec, registry, request)),
        (nd.validate_data_plan_json, (plan,)),
        (nd.data_plan_fingerprint_json, (plan,)),
        (nd.validate_sample_relation_table_json, (relations,)),
        (nd.sample_relation_table_fingerprint_json, (relations,)),
        (nd.validate_fold_set_json, (folds,)),
        (nd.fold_set_fingerprint_json, (folds,)),
        (nd.validate_fold_set_against_sample_relations_json, (folds, relations)),
        (nd.validate_fold_set_against_sample_relations_json, (leaking, relations)),
        (nd.build_coordinator_data_plan_envelope_json, (schema, plan, relations)),
        (nd.build_coordinator_data_plan_envelope_json, (schema, plan)),
        (nd.validate_coordinator_data_plan_envelope_json, (envelope,)),
        (nd.version, (1,)),
        (nd.validate_fold_set_json, ()),
        (nd.validate_fold_set_json, (folds, folds)),
    ]
    for fn, args in list(out):
        if args and fn is not nd.version:
            for bad in broken:
                out.append((fn, (bad,) * len(args)))
            out.append((fn, args[:-1] + ("{",)))
    return out


def by_function(table):
    """[(function, [argument tuples])] in the order the functions first appear."""
    groups = {}
    for fn, args in table:
        groups.setdefault(fn.__name__, (fn, []))[1].append(args)
    return list(groups.values())


def run(groups, n):
    """Calls every function n times; returns the number of calls made."""
    for fn, argsets in groups:
        m = len(argsets)
        for k in range(n):
            try:
                fn(*argsets[k % m])
            except (nd.NomvikDataError, TypeError, UnicodeEncodeError):
                pass
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1_000_000, help="calls of each function")
    ap.add_argument("--checkpoints", type=int, default=10)
    ap.add_argument("--rss-kib", type=int, default=4096, help="allowed growth of the resident size after warm-up")
    ap.add_argument("--objects", type=int, default=200, help="allowed growth of live objects after warm-up")
    ap.add_argument("--blocks", type=int, default=500, help="allowed growth of allocated blocks after warm-up")
    a = ap.parse_args()
    table = calls()
    groups = by_function(table)
    print(f"{len(table)} distinct calls over {len(groups)} functions; {a.calls} calls of each")
    warm = max(50, a.calls // 20)
    run(groups, warm)
    gc.collect()
    base = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
    print(f"after {warm} warm-up calls of each: rss {base[0]} KiB, blocks {base[1]}, objects {base[2]}")
    step = max(1, (a.calls - warm) // a.checkpoints)
    total = warm
    worst = [0, 0, 0]
    t0 = time.perf_counter()
    while total < a.calls:
        total += run(groups, min(step, a.calls - total))
        gc.collect()
        now = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
        grow = [now[k] - base[k] for k in range(3)]
        worst = [max(worst[k], grow[k]) for k in range(3)]
        rate = (total - warm) * len(groups) / (time.perf_counter() - t0)
        print(f"{total:>10} calls of each: rss {now[0]} KiB ({grow[0]:+d}), blocks {now[1]} ({grow[1]:+d}), "
              f"objects {now[2]} ({grow[2]:+d}), {rate:,.0f} calls/s")
    ok = worst[0] <= a.rss_kib and worst[1] <= a.blocks and worst[2] <= a.objects
    print(f"largest growth after warm-up: rss {worst[0]:+d} KiB, blocks {worst[1]:+d}, objects {worst[2]:+d}: "
          + ("flat" if ok else "GREW"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
