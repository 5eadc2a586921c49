"""Speed of sample relation tables, fold-set leakage checks and fingerprints.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/bench_relation.py [--rows N] [--folds N] [--mib N]

Prints wall-clock figures for:
  - validating and fingerprinting a relation table of --rows rows (default
    200,000), a third of them augmented;
  - a leave-one-out fold set of --folds folds (default 100,000) over a table of
    as many rows: validated alone, fingerprinted, and checked against the
    table, at a quarter, half and the full size to show how the cost grows,
    plus a variant whose last fold leaks an augmentation origin;
  - raw SHA-256 throughput of the core (bench/sha256_bench.cpp, built here if
    needed) beside hashlib.sha256 on the same bytes, with their ratio.
"""

import argparse
import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time

import _nomvik_data as nd

ROOT = pathlib.Path(__file__).resolve().parent.parent


def timed(fn, *args, repeat=3):
    best = None
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(*args)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, result


def relation_table(n_rows):
    """Two observations per sample on average; every third row is an
    augmentation of the row before it (same sample), with metadata."""
    rows = []
    for k in range(n_rows):
        sample = f"s{k // 2}"
        r = {"observation_id": f"o{k}", "sample_id": sample, "source_id": "nir" if k % 2 else "vis",
             "group_id": f"g{(k // 2) // 4}", "metadata": {"batch": k % 17, "w": 0.5 * k}}
        if k % 3 == 2:
            r.update(augmented=True, origin_id=f"o{k - 1}", tags=["noise"],
                     augmentation={"transform_id": "gaussian_noise", "params_fingerprint": "ab" * 32})
        rows.append(r)
    return json.dumps({"rows": rows})


def bench_relation_table(n_rows):
    text = relation_table(n_rows)
    print(f"relation table: {n_rows:,} rows, {len(text) / 1e6:.1f} MB of JSON")
    dt, _ = timed(nd.validate_sample_relation_table_json, text)
    print(f"  validate_sample_relation_table_json     {dt * 1000:9.1f} ms")
    dt, fp = timed(nd.sample_relation_table_fingerprint_json, text)
    print(f"  sample_relation_table_fingerprint_json  {dt * 1000:9.1f} ms   {fp[:16]}...")


def leave_one_out(n, leak_last=False):
    """n samples, one row each; row k (k odd) is an augmentation of row k-1,
    so samples s(k-1) and s(k) must stay on one side of every fold. Fold k
    validates s(k) and trains on a handful of samples far away from it (a
    full leave-one-out training list would make the document n^2 in size)."""
    rows = []
    for k in range(n):
        r = {"observation_id": f"o{k}", "sample_id": f"s{k}"}
        if k % 2:
            r.update(augmented=True, origin_id=f"o{k - 1}")
        rows.append(r)
    folds = []
    for k in range(n):
        partner = k ^ 1
        train = [f"s{j % n}" for j in (k + n // 2, k + n // 2 + 2, k + n // 3 + 4) if j % n not in (k, partner)]
        if leak_last and k == n - 1:
            train.append(f"s{partner}")
        folds.append({"fold_id": f"loo-{k}", "train_sample_ids": train, "validation_sample_ids": [f"s{k}"]})
    fold_set = {"id": "loo", "sample_ids": [f"s{k}" for k in range(n)], "folds": folds}
    return json.dumps(fold_set), json.dumps({"rows": rows})


def bench_leave_one_out(n_folds):
    print(f"leave-one-out fold sets (one fold per sample, one row per sample, half the rows augmented)")
    print(f"  {'folds':>9} {'validate':>11} {'fingerprint':>12} {'vs relations':>13}")
    for n in sorted({max(n_folds // 4, 2), max(n_folds // 2, 2), n_folds}):
        fs, rel = leave_one_out(n)
        t_val, _ = timed(nd.validate_fold_set_json, fs)
        t_fp, _ = timed(nd.fold_set_fingerprint_json, fs)
        t_rel, _ = timed(nd.validate_fold_set_against_sample_relations_json, fs, rel)
        print(f"  {n:>9,} {t_val * 1000:>9.1f}ms {t_fp * 1000:>10.1f}ms {t_rel * 1000:>11.1f}ms")
    fs, rel = leave_one_out(n_folds, leak_last=True)
    t0 = time.perf_counter()
    try:
        nd.validate_fold_set_against_sample_relations_json(fs, rel)
        outcome = "no leak found (unexpected)"
    except nd.NomvikDataContractError as e:
        outcome = str(e)
    dt = time.perf_counter() - t0
    print(f"  leaking in the last of {n_folds:,} folds: {dt * 1000:.1f} ms -> {outcome}")


def sha256_bench_binary():
    for candidate in (ROOT / "build" / "bench" / "bench" / "sha256_bench",):
        if candidate.exists():
            return candidate
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    build = ROOT / "build" / "bench"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), *generator, "-DNOMVIK_DATA_BUILD_PYTHON=OFF",
                    "-DNOMVIK_DATA_BUILD_BENCH=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build), "--target", "sha256_bench"], check=True, capture_output=True)
    return build / "bench" / "sha256_bench"


def bench_buffer():
    """The 1 MiB buffer sha256_bench hashes (same xorshift sequence)."""
    mask = (1 << 64) - 1
    x = 0x9E3779B97F4A7C15
    out = bytearray(1 << 20)
    for i in range(len(out)):
        x ^= (x << 13) & mask
        x ^= x >> 7
        x ^= (x << 17) & mask
        out[i] = x & 0xFF
    return bytes(out)


def bench_sha256(mib):
    exe = sha256_bench_binary()
    if exe is None:
        print("sha256: cmake not found, core figures skipped")
        return
    run = subprocess.run([str(exe), str(mib)], check=True, capture_output=True, text=True)
    print(f"sha256 over {mib} MiB (1 MiB chunks)")
    for line in run.stdout.splitlines()[1:-1]:
        print("  core " + line)
    m = re.search(r"Sha256::update\s*:\s*([\d.]+) MB/s", run.stdout)
    buf = bench_buffer()
    h = hashlib.sha256()
    h.update(buf)
    t0 = time.perf_counter()
    h = hashlib.sha256()
    for _ in range(mib):
        h.update(buf)
    dt = time.perf_counter() - t0
    py = mib * len(buf) / 1e6 / dt
    print(f"  hashlib.sha256    : {py:8.1f} MB/s")
    if m:
        print(f"  core / hashlib    : {float(m.group(1)) / py:8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--folds", type=int, default=100_000)
    ap.add_argument("--mib", type=int, default=256)
    a = ap.parse_args()
    bench_relation_table(a.rows)
    bench_leave_one_out(a.folds)
    bench_sha256(a.mib)


if __name__ == "__main__":
    main()
