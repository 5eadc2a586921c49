"""Relation checks on a Dask cluster against the single-process paths.

Writes a generated relation table (deterministic: the same rows on every run)
as Parquet partitions, then reports in one run:

- the single-process paths on the whole table: the Arrow functions when
  nomvik_data.arrow is installed, and the JSON functions on the same rows as
  one JSON document when it fits in memory (--json-limit rows);
- the Dask functions (validation, fold check against a 5-fold set,
  fingerprint) on a LocalCluster of 1 and of 2 worker processes, one thread
  each: wall time, peak resident memory of each worker, the bytes the P2P
  shuffles sent between workers and the bytes of task results moved between
  workers.

The shuffles use Dask's configured method; --shuffle sets it (tasks or
p2p) for the run.

Usage: python bench/bench_dask.py [--rows N] [--partitions P] [--dir PATH] [--shuffle METHOD]
"""

import argparse
import hashlib
import json
import os
import pathlib
import resource
import shutil
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq


def table_batch(start, stop):
    """Rows start..stop of the table: two observations per sample, four
    samples per group, one row in six augmenting the row before it (same
    sample) with tags and augmentation metadata, a small metadata object on
    every row."""
    ks = range(start, stop)
    aug = [k % 6 == 5 for k in ks]
    struct = pa.struct([("transform_id", pa.string()), ("params_fingerprint", pa.string()),
                        ("metadata", pa.string())])
    return pa.table({
        "observation_id": pa.array([f"o{k}" for k in ks], pa.string()),
        "sample_id": pa.array([f"s{k // 2}" for k in ks], pa.string()),
        "source_id": pa.array(["nir" if k % 2 else "vis" for k in ks], pa.string()),
        "group_id": pa.array([f"g{(k // 2) // 4}" for k in ks], pa.string()),
        "origin_id": pa.array([f"o{k - 1}" if a else None for k, a in zip(ks, aug)], pa.string()),
        "augmented": pa.array(aug, pa.bool_()),
        "metadata": pa.array([f'{{"batch":{k % 17},"w":{0.5 * k}}}' for k in ks], pa.string()),
        "tags": pa.array([["noise"] if a else None for a in aug], pa.list_(pa.string())),
        "augmentation": pa.array([{"transform_id": "gaussian_noise", "params_fingerprint": "ab" * 32,
                                   "metadata": None} if a else None for a in aug], struct),
    })


def write_table(directory, rows, partitions):
    directory.mkdir(parents=True, exist_ok=True)
    step = -(-rows // partitions)
    for p in range(partitions):
        start, stop = p * step, min(rows, (p + 1) * step)
        pq.write_table(table_batch(start, stop), directory / f"part-{p:04d}.parquet")


def fold_set_json(rows, folds=5):
    samples = [f"s{j}" for j in range(-(-rows // 2))]
    # Whole groups go to one validation fold, so the check runs to the end.
    out = []
    for f in range(folds):
        val = [s for j, s in enumerate(samples) if (j // 4) % folds == f]
        train = [s for j, s in enumerate(samples) if (j // 4) % folds != f]
        out.append({"fold_id": f"f{f}", "train_sample_ids": train, "validation_sample_ids": val})
    return json.dumps({"id": "bench", "sample_ids": samples, "folds": out})


def rows_json(directory):
    """The whole table as one JSON document, for the JSON functions."""
    parts = ['{"rows":[']
    first = True
    for path in sorted(directory.glob("*.parquet")):
        for r in pq.read_table(path).to_pylist():
            row = {k: v for k, v in r.items() if v is not None and k not in ("metadata", "augmentation")}
            text = json.dumps(row)[:-1] + ',"metadata":' + r["metadata"]
            if r["augmentation"] is not None:
                a = {k: v for k, v in r["augmentation"].items() if v is not None}
                text += ',"augmentation":' + json.dumps(a)
            parts.append(("" if first else ",") + text + "}")
            first = False
    parts.append("]}")
    return "".join(parts)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def worker_peak_kib():
    """The worker's peak resident memory. VmHWM belongs to this process's
    memory map alone; ru_maxrss is carried over from the processes a worker
    is started from and restarted in, so it would show an earlier peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def worker_moved(dask_worker):
    p2p = 0
    for key, value in dask_worker.digests_total.items():
        if isinstance(key, tuple) and key and key[0] == "p2p" and "background-comms" in key and key[-1] == "bytes":
            p2p += value
    return {"p2p": p2p, "transfer": dask_worker.transfer_outgoing_bytes_total}


def dask_runs(directory, fs_json, workers, report):
    import dask.dataframe as dd
    import distributed

    from nomvik_data import dask as ndd

    for n in workers:
        cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=None, memory_limit="8GiB")
        client = distributed.Client(cluster)
        try:
            for name, fn in [
                ("validate", lambda ddf: ndd.validate_sample_relation_table(ddf)),
                ("fold check (5 folds)", lambda ddf: ndd.validate_fold_set_against_sample_relations(fs_json, ddf)),
                ("fingerprint", lambda ddf: ndd.sample_relation_table_fingerprint(ddf)),
            ]:
                # Fresh worker processes for each function, so that each
                # peak is that function's own.
                client.restart()
                before = client.run(worker_moved)
                ddf = dd.read_parquet(str(directory))
                seconds, out = timed(lambda: fn(ddf))
                peaks = client.run(worker_peak_kib)
                after = client.run(worker_moved)
                p2p = sum(after[w]["p2p"] - before[w]["p2p"] for w in after)
                moved = sum(after[w]["transfer"] - before[w]["transfer"] for w in after)
                report(f"dask, {n} worker(s)", name, seconds,
                       "peak RSS per worker " + ", ".join(f"{v / 1024:.0f} MiB" for v in peaks.values())
                       + f"; shuffle sent {p2p / 2**20:.1f} MiB; task transfers {moved / 2**20:.1f} MiB"
                       + (f"; {out}" if out else ""))
        finally:
            client.close()
            cluster.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20_000_000)
    ap.add_argument("--partitions", type=int, default=0, help="default: one per million rows, at least 8")
    ap.add_argument("--dir", default="")
    ap.add_argument("--json-limit", type=int, default=2_000_000)
    ap.add_argument("--workers", default="1,2")
    ap.add_argument("--shuffle", default="", help="Dask's shuffle method (tasks or p2p); default: Dask's own choice")
    args = ap.parse_args()
    if args.shuffle:
        import dask
        dask.config.set({"dataframe.shuffle.method": args.shuffle})
    partitions = args.partitions or max(8, args.rows // 1_000_000)
    root = pathlib.Path(args.dir) if args.dir else pathlib.Path(tempfile.mkdtemp(prefix="nomvik_dask_bench_"))
    directory = root / f"relations-{args.rows}"

    def report(path, op, seconds, note=""):
        print(f"{path:<24} {op:<22} {seconds:9.2f} s  {note}", flush=True)

    started = time.perf_counter()
    try:
        t, _ = timed(lambda: write_table(directory, args.rows, partitions))
        size = sum(p.stat().st_size for p in directory.glob("*.parquet"))
        print(f"table: {args.rows} rows in {partitions} Parquet partitions, {size / 2**20:.0f} MiB on disk, "
              f"written in {t:.1f} s", flush=True)
        fs_json = fold_set_json(args.rows)
        print(f"fold set: 5 folds over {-(-args.rows // 2)} samples, {len(fs_json) / 2**20:.0f} MiB of JSON",
              flush=True)

        try:
            from nomvik_data import arrow as nda
        except ImportError:
            nda = None
            print("single process, arrow: nomvik_data.arrow is not installed; skipped", flush=True)
        if nda is not None:
            table = pq.read_table(directory)
            for op, fn in [("validate", lambda: nda.validate_sample_relation_table(table)),
                           ("fold check (5 folds)",
                            lambda: nda.validate_fold_set_against_sample_relations(fs_json, table)),
                           ("fingerprint", lambda: nda.sample_relation_table_fingerprint(table))]:
                seconds, out = timed(fn)
                report("single process, arrow", op, seconds, out or "")
            del table

        if args.rows <= args.json_limit:
            import _nomvik_data as core
            doc = rows_json(directory)
            for op, fn in [("validate", lambda: core.validate_sample_relation_table_json(doc)),
                           ("fold check (5 folds)",
                            lambda: core.validate_fold_set_against_sample_relations_json(fs_json, doc)),
                           ("fingerprint", lambda: core.sample_relation_table_fingerprint_json(doc))]:
                seconds, out = timed(fn)
                report("single process, JSON", op, seconds, out or "")
            print(f"(JSON document: {len(doc) / 2**20:.0f} MiB; digest of it "
                  f"{hashlib.sha256(doc.encode()).hexdigest()[:12]})", flush=True)
            del doc
        else:
            print(f"single process, JSON: {args.rows} rows over --json-limit; skipped", flush=True)

        dask_runs(directory, fs_json, [int(w) for w in args.workers.split(",")], report)
        print(f"whole run: {time.perf_counter() - started:.0f} s", flush=True)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
