"""Leak and reference check: calls every exported function N times, over
valid and invalid documents alike (each function cycles through its own
argument sets), in one process, and watches the
resident memory, the interpreter's allocated blocks and the number of live
Python objects. After a warm-up they must stay flat.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/leak_check.py --calls 1000000
    python3 bench/leak_check.py --arrow --calls 1000000   # nomvik_data.arrow over Arrow producers

The --arrow mode calls the functions of nomvik_data.arrow instead, over
pyarrow tables, streams, single record batches and polars frames, valid and
failing (rule faults, reading faults, column faults): every capsule a call
takes over must be released, or the producers' memory would grow.

Prints one line per checkpoint and a verdict; exits 1 when anything grew by
more than the allowance after the warm-up.
"""

import argparse
import gc
import pathlib
import sys
import time

import _nomvik_data as nd

# The calls are the ones the reliability tests make, in a module beside them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from call_table import every_call  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def arrow_calls():
    """(function, arguments) pairs over Arrow producers, failing ones included."""
    import polars as pl
    import pyarrow as pa

    from nomvik_data import _arrow, arrow

    def stream(t):
        # A fresh reader per call, as a stream can be read once.
        class Stream:
            def __arrow_c_stream__(self, requested_schema=None):
                return pa.RecordBatchReader.from_batches(t.schema, t.to_batches(2)).__arrow_c_stream__()
        return Stream()

    def one_batch(t):
        class Batch:
            def __arrow_c_array__(self, requested_schema=None):
                return t.combine_chunks().to_batches()[0].__arrow_c_array__()
        return Batch()

    rows = {"observation_id": ["o1", "o2", "o3"], "sample_id": ["a", "a", "b"], "group_id": ["g", None, "h"],
            "origin_id": [None, "o1", None], "augmented": [False, True, False], "tags": [["x"], None, []],
            "metadata": ['{"k":1}', None, "{}"]}
    valid = pa.table(rows)
    duplicate = pa.table({**rows, "observation_id": ["o1", "o1", "o3"]})
    unreadable = pa.table({**rows, "sample_id": ["a", "a b", "b"]})
    wrong_column = pa.table({**rows, "augmented": [1, 2, 3]})
    missing = pa.table({"observation_id": ["o1"]})
    fold_set = ('{"id":"fs","sample_ids":["a","b"],"folds":[{"fold_id":"f","train_sample_ids":["a"],'
                '"validation_sample_ids":["b"]}]}')
    tables = [valid, duplicate, unreadable, wrong_column, missing, pl.from_arrow(valid), stream(valid),
              stream(unreadable), one_batch(valid), one_batch(duplicate)]
    calls = []
    for t in tables:
        calls += [(arrow.validate_sample_relation_table, (t,)), (arrow.sample_relation_table_fingerprint, (t,)),
                  (arrow.sample_relation_table_json, (t,)),
                  (arrow.validate_fold_set_against_sample_relations, (fold_set, t)),
                  (_arrow.check_rows, (t, 10)), (_arrow.rows_json, (t,))]
    calls.append((arrow.validate_sample_relation_table, (5,)))
    return calls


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
    ap.add_argument("--arrow", action="store_true", help="the functions of nomvik_data.arrow over Arrow producers")
    a = ap.parse_args()
    table = arrow_calls() if a.arrow else every_call(nd)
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
