"""Throughput of Python threads calling the library at the same time.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/bench_threads.py [--docs N] [--calls N] [--repeat N]

The binding releases the interpreter lock while the core works, so Python
threads that call it run in parallel. This script runs one fixed list of
calls on one thread and then shared by two threads (each takes the next call
from the list until none is left), and prints the throughput of each, best
and median over --repeat runs, with the ratio two threads / one thread (of
the medians, and of the bests):

  - small documents: --docs distinct sample relation tables of about 1 MB
    each (small enough that one call stays on one core), --calls calls in
    all, taken in turn: validate_sample_relation_table_json, then
    sample_relation_table_fingerprint_json on the same documents;
  - large documents: a coordinator envelope over 200,000 relations (about
    40 MB), built and validated, where the core already reads, checks and
    digests on a second thread for a single call: two calling threads can
    then add little, and must not lower throughput.

Compare the figures with `uptime`: other work on the machine lowers the
two-thread figure first. No test runs this; the figures are in
bench/README.md.
"""

import argparse
import itertools
import json
import os
import statistics
import sys
import threading
import time

import _nomvik_data as nd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_envelope  # noqa: E402  (the envelope workload, shared)


def relation_table(seed, n_rows):
    """About 200 bytes a row; every third row augments the one before it.
    The seed changes every identifier, so no two documents are equal."""
    rows = []
    for k in range(n_rows):
        r = {"observation_id": f"o{seed}-{k}", "sample_id": f"s{seed}-{k // 2}",
             "source_id": "nir" if k % 2 else "vis", "group_id": f"g{seed}-{k // 8}",
             "metadata": {"batch": k % 17, "w": 0.5 * k}}
        if k % 3 == 2:
            r.update(augmented=True, origin_id=f"o{seed}-{k - 1}", tags=["noise"])
        rows.append(r)
    return json.dumps({"rows": rows})


def run_calls(calls, n_threads):
    """Wall-clock and process CPU seconds for `n_threads` threads to run
    every call once."""
    next_call = itertools.count()
    failures = []
    start = threading.Barrier(n_threads + 1)

    def worker():
        start.wait()
        try:
            while (k := next(next_call)) < len(calls):
                fn, args = calls[k]
                fn(*args)
        except BaseException as e:  # reported below: a benchmark of failing calls measures nothing
            failures.append(e)

    threads = [threading.Thread(target=worker) for _ in range(n_threads)]
    for t in threads:
        t.start()
    start.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.join()
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    if failures:
        raise failures[0]
    return elapsed, cpu


def measure(name, calls, megabytes, repeat):
    """Prints MB/s on one and on two threads, best and median, and the ratios."""
    run_calls(calls[: max(1, len(calls) // 8)], 2)  # warm up: pages, caches, thread start
    figures = {}
    for n_threads in (1, 2):
        runs = [run_calls(calls, n_threads) for _ in range(repeat)]
        rates = [megabytes / wall for wall, _ in runs]
        # Cores kept busy: process CPU time over wall time. The core's own
        # second thread counts too; other programs on the machine lower it.
        busy = statistics.median(cpu / wall for wall, cpu in runs)
        figures[n_threads] = (max(rates), statistics.median(rates), busy)
    (best1, med1, busy1), (best2, med2, busy2) = figures[1], figures[2]
    print(f"{name}: {len(calls)} calls, {megabytes:.0f} MB in all")
    print(f"  1 thread   {best1:8.1f} MB/s best  {med1:8.1f} MB/s median  {busy1:4.2f} cores busy")
    print(f"  2 threads  {best2:8.1f} MB/s best  {med2:8.1f} MB/s median  {busy2:4.2f} cores busy")
    print(f"  2 / 1      {best2 / best1:8.2f}x best  {med2 / med1:8.2f}x median")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=16, help="distinct ~1 MB documents (default 16)")
    parser.add_argument("--calls", type=int, default=256, help="calls per run on small documents (default 256)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--large-rows", type=int, default=200_000, help="relations of the large envelope")
    parser.add_argument("--large-calls", type=int, default=8, help="calls per run on the large envelope (default 8)")
    args = parser.parse_args()

    print(f"load average before: {os.getloadavg()[0]:.2f}")
    docs = [relation_table(seed, 5_000) for seed in range(args.docs)]
    size = sum(len(d) for d in docs) / len(docs) / 1e6
    print(f"small documents: {args.docs} relation tables of {size:.2f} MB")
    for fn in (nd.validate_sample_relation_table_json, nd.sample_relation_table_fingerprint_json):
        calls = [(fn, (docs[k % len(docs)],)) for k in range(args.calls)]
        measure(fn.__name__, calls, size * len(calls), args.repeat)

    n_rows, n_sources = args.large_rows, 1_000
    schema = bench_envelope.schema(n_sources, n_rows // 4 + 1)
    plan = bench_envelope.plan(n_sources)
    table = bench_envelope.relation_table(n_rows, n_sources)
    envelope = nd.build_coordinator_data_plan_envelope_json(schema, plan, table)
    build_mb = (len(schema) + len(plan) + len(table)) / 1e6
    measure(f"large: build_coordinator_data_plan_envelope_json ({build_mb:.0f} MB in)",
            [(nd.build_coordinator_data_plan_envelope_json, (schema, plan, table))] * args.large_calls,
            build_mb * args.large_calls, args.repeat)
    measure(f"large: validate_coordinator_data_plan_envelope_json ({len(envelope) / 1e6:.0f} MB)",
            [(nd.validate_coordinator_data_plan_envelope_json, (envelope,))] * args.large_calls,
            len(envelope) / 1e6 * args.large_calls, args.repeat)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
