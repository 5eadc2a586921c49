"""Times validate_dataset_schema_json on schemas of growing size.

Two shapes, each at several sizes:
  sources      n sources (each with a 16-value categorical and a 16-value
               ordered numeric coordinate axis and a shape contract), n
               samples, n/10 groups and n/10 folds referring to them;
  coordinates  one source whose axes carry n categorical, n ordered numeric
               and n ordered datetime coordinates.
The time per item should stay roughly flat as n grows (linear or n log n
work); a quadratic duplicate scan would multiply it by the growth factor.

Run: PYTHONPATH=<build dir>:python python3 bench/bench_schema.py
"""

import datetime
import json
import sys
import time

import _nomvik_data as nd

SIZES = [1000, 5000, 20000]
REPEATS = 5


def axis(name, kind, **extra):
    return {"name": name, "kind": kind, **extra}


def coordinate_axis(name, dtype, values, ordered=True):
    return axis(name, "feature", size=len(values),
                coordinate={"dtype": dtype, "ordered": ordered, "values": {"kind": "explicit", "values": values}})


def source(k, axes):
    return {
        "id": f"src{k}", "name": f"source {k}", "type_id": "dense_signal", "modality": "nirs",
        "native_representation": {"id": f"rep{k}", "type_id": "dense_signal", "rank": len(axes), "axes": axes,
                                  "container": "ndarray", "dtype": "float64"},
        "sample_key": "sample_id", "granularity": "per_sample",
        "shape_contract": {"rank": len(axes), "axis_sizes": {"cat": {"min": 1}, "num": {"exact": 16}}},
    }


def many_sources(n):
    categories = [f"c{j}" for j in range(16)]
    numbers = [400 + 2 * j for j in range(16)]
    sources = [source(k, [axis("sample", "sample"), coordinate_axis("cat", "categorical", categories, ordered=False),
                          coordinate_axis("num", "numeric", numbers)]) for k in range(n)]
    m = max(1, n // 10)
    return {
        "dataset_id": "bench",
        "sample_ids": [f"s{k}" for k in range(n)],
        "sources": sources,
        "groups": [{"id": f"g{k}", "kind": "subject", "column": "c", "source_id": f"src{n - 1 - k}"} for k in range(m)],
        "folds": [{"id": f"f{k}", "group_id": f"g{m - 1 - k}"} for k in range(m)],
    }


def many_coordinates(n):
    start = datetime.datetime(2000, 1, 1)
    stamps = [(start + datetime.timedelta(minutes=k)).strftime("%Y-%m-%dT%H:%M:%SZ") for k in range(n)]
    axes = [
        axis("sample", "sample"),
        coordinate_axis("cat", "categorical", [f"category-{k}" for k in range(n)], ordered=False),
        coordinate_axis("num", "numeric", [k * 0.5 for k in range(n)]),
        coordinate_axis("time", "datetime", stamps),
    ]
    doc = {"dataset_id": "bench", "sample_ids": ["s0"], "sources": [source(0, axes)]}
    doc["sources"][0]["shape_contract"] = {"rank": 4}
    return doc


def best_time(text):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        assert nd.validate_dataset_schema_json(text) is None
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    print(f"validate_dataset_schema_json, best of {REPEATS} (python {sys.version.split()[0]})")
    print(f"{'shape':<12} {'n':>7} {'bytes':>11} {'ms':>9} {'us/item':>9}")
    for name, build in (("sources", many_sources), ("coordinates", many_coordinates)):
        for n in SIZES:
            text = json.dumps(build(n), separators=(",", ":"))
            seconds = best_time(text)
            print(f"{name:<12} {n:>7} {len(text):>11} {seconds * 1e3:>9.2f} {seconds * 1e6 / n:>9.3f}")


if __name__ == "__main__":
    main()
