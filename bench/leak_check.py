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

Prints one line per checkpoint and a verdict. A leak grows in proportion to
the calls made, while caches of the interpreter and of the producers (interned
strings, type and method caches, pyarrow's and polars' own tables) grow in
steps that shrink and stop: so the verdict is the slope of each measure over
the later half of the checkpoints (least squares, per 1,000 calls of each
function), and the script exits 1 when a slope passes its limit. The limits
(10 blocks or objects, 4 KiB) sit far below what a leak of one block per call
of any one argument set gives (each function cycles through at most a dozen,
so at least 80 per 1,000 calls) and above the caches' late steps. --trace
prints, with tracemalloc, where the blocks that grew between the first and
the last checkpoint were allocated (slow: use fewer calls).
"""

import argparse
import gc
import pathlib
import sys
import time
import tracemalloc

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
    ap.add_argument("--rss-kib", type=float, default=4.0,
                    help="largest slope of the resident size after warm-up, KiB per 1,000 calls of each function")
    ap.add_argument("--objects", type=float, default=10.0,
                    help="largest slope of live objects after warm-up, per 1,000 calls of each function")
    ap.add_argument("--blocks", type=float, default=10.0,
                    help="largest slope of allocated blocks after warm-up, per 1,000 calls of each function")
    ap.add_argument("--arrow", action="store_true", help="the functions of nomvik_data.arrow over Arrow producers")
    ap.add_argument("--trace", action="store_true", help="print where the blocks that grew were allocated")
    a = ap.parse_args()
    table = arrow_calls() if a.arrow else every_call(nd)
    groups = by_function(table)
    print(f"{len(table)} distinct calls over {len(groups)} functions; {a.calls} calls of each")
    warm = max(50, a.calls // 20)
    run(groups, warm)
    gc.collect()
    base = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
    print(f"after {warm} warm-up calls of each: rss {base[0]} KiB, blocks {base[1]}, objects {base[2]}")
    step = max(1, -(-(a.calls - warm) // a.checkpoints))  # rounded up: no short last step
    total = warm
    points = []  # (calls of each, rss, blocks, objects)
    first_snapshot = None
    if a.trace:
        tracemalloc.start(12)
    t0 = time.perf_counter()
    while total < a.calls:
        total += run(groups, min(step, a.calls - total))
        gc.collect()
        now = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
        points.append((total, *now))
        if a.trace and first_snapshot is None:
            first_snapshot = tracemalloc.take_snapshot()
        grow = [now[k] - base[k] for k in range(3)]
        rate = (total - warm) * len(groups) / (time.perf_counter() - t0)
        print(f"{total:>10} calls of each: rss {now[0]} KiB ({grow[0]:+d}), blocks {now[1]} ({grow[1]:+d}), "
              f"objects {now[2]} ({grow[2]:+d}), {rate:,.0f} calls/s")
    if a.trace:
        grown = tracemalloc.take_snapshot().compare_to(first_snapshot, "traceback")
        print("blocks that grew between the first and the last checkpoint, by where they were allocated:")
        for stat in [s for s in grown if s.count_diff > 0][:10]:
            print(f"  {stat.count_diff:+d} blocks, {stat.size_diff:+d} bytes")
            for line in stat.traceback.format()[-6:]:
                print("    " + line)
    later = points[len(points) // 2:]
    limits = {"rss KiB": a.rss_kib, "blocks": a.blocks, "objects": a.objects}
    slopes = {name: 1000 * slope([p[0] for p in later], [p[k + 1] for p in later]) for k, name in enumerate(limits)}
    ok = all(slopes[name] <= limit for name, limit in limits.items())
    print(f"slope over the last {len(later)} checkpoints, per 1,000 calls of each function: "
          + ", ".join(f"{name} {slopes[name]:+.3f} (limit {limits[name]})" for name in limits) + ": "
          + ("flat" if ok else "GREW"))
    sys.exit(0 if ok else 1)


def slope(xs, ys):
    """The least-squares slope of ys over xs (0 for fewer than two points)."""
    if len(xs) < 2:
        return 0.0
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


if __name__ == "__main__":
    main()
