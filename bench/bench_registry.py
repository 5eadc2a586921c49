"""Times building an adapter registry whose adapters all share one input
node (validate_adapter_registry_json), against the same number of adapters
each on its own input node.

The adapters are written in descending id order, the worst order for an
index kept sorted by inserting each id in place. A build that grows
linearly (with the n log n of the id order) keeps the time per adapter
about flat down the table.

Run: PYTHONPATH=<build dir>:python python3 bench/bench_registry.py [max]
"""

import json
import sys
import time

import _nomvik_data as nd

REPEATS = 3


def registry(count, shared):
    adapters = []
    for k in reversed(range(count)):
        adapters.append(
            {
                "id": "a.%06d" % k,
                "version": "1",
                "input_type": "t",
                "input_representation": "r" if shared else "r%06d" % k,
                "output_type": "t",
                "output_representation": "q",
                "cost": 1,
                "fit_scope": "stateless",
            }
        )
    return json.dumps({"adapters": adapters})


def best(text):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        nd.validate_adapter_registry_json(text)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    sizes = [n for n in (10_000, 20_000, 40_000, 100_000) if n <= top]
    print(f"registry build, best of {REPEATS}: one shared input node against distinct input nodes")
    print(f"{'adapters':>10} {'shared':>10} {'us/adapter':>11} {'distinct':>10} {'us/adapter':>11}")
    for n in sizes:
        shared = best(registry(n, True))
        distinct = best(registry(n, False))
        print(f"{n:>10,} {shared * 1e3:>8.1f}ms {shared / n * 1e6:>11.2f} {distinct * 1e3:>8.1f}ms {distinct / n * 1e6:>11.2f}")


if __name__ == "__main__":
    main()
