"""Relation tables held in Arrow memory: nomvik_data.arrow beside the JSON
functions on the same rows, and beside the same rules written with polars
expressions, DuckDB SQL and a pandera schema.

    python3 bench/bench_arrow.py [--rows N [N ...]] [--repeats N] [--no-pandera] [--no-json] [--shuffle]

By default it runs the 200,000-row table and then the 10,000,000-row one
(about 1.1 GB of Arrow buffers; with the JSON text, the peers' copies and the
fold set the run peaks near 15 GB), and ends each with the targets: validation
at least 5x the JSON function and its fold check likewise, faster than the
polars and DuckDB rules, at least 20x pandera, and memory beyond the table at
most half the table's Arrow buffers.

The table is bench/run.py's relation workload (two observations per sample,
every third row an augmentation of the row before it with tags and
augmentation metadata, a group and a small metadata object on every row),
built column by column in Arrow memory; the fold set is five folds over whole
groups that no origin crosses. Every figure is the median of --repeats runs (default 5). Memory is
the growth of the resident set during one call, beside the table's Arrow
buffer size. The peers get the table in their own form beforehand (the
conversion is not timed) and check the cross-row rules of the table:
duplicate observation ids, one group per sample, origins that name an
observation (pandera adds the identifier grammar per column).

The generated rows come in the order of their numbers, so observation ids
and samples increase from row to row. With --shuffle the same rows are put
in a fixed random order first (the fold set is the same), for figures that
do not rest on that order.
"""

import argparse
import gc
import json
import pathlib
import statistics
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _nomvik_data as nd  # noqa: E402
from nomvik_data import arrow as A  # noqa: E402

from run import rss_growth  # noqa: E402

ID_PATTERN = r"^[A-Za-z0-9._-]{1,128}$"


def prefixed(prefix, numbers):
    return pc.binary_join_element_wise(pa.scalar(prefix), pc.cast(pa.array(numbers), pa.string()), "")


# Built a million rows at a time, so that no column's text nears the 2 GiB
# a string array's offsets can address.
BLOCK = 1_000_000


def relation_table(n):
    """The rows of bench/run.py's relation_table(n), as an Arrow table."""
    if n <= BLOCK:
        return relation_block(0, n)
    return pa.concat_tables([relation_block(start, min(BLOCK, n - start)) for start in range(0, n, BLOCK)])


def relation_block(start, n):
    """Rows start .. start + n - 1 of the table."""
    k = np.arange(start, start + n, dtype=np.int64)
    augmented = (k % 3) == 2
    metadata = pc.binary_join_element_wise(
        pa.scalar('{"batch":'), pc.cast(pa.array(k % 17), pa.string()), pa.scalar(',"w":'),
        pc.cast(pa.array(0.5 * k), pa.string()), pa.scalar("}"), "")
    origin = pc.if_else(pa.array(augmented), prefixed("o", k - 1), pa.scalar(None, pa.string()))
    mask = pa.array(~augmented)
    tags = pa.ListArray.from_arrays(pa.array(np.concatenate([[0], np.cumsum(augmented)]).astype(np.int32)),
                                    pa.array(["noise"] * int(augmented.sum())), mask=mask)
    augmentation = pa.StructArray.from_arrays(
        [pc.if_else(pa.array(augmented), pa.scalar("gaussian_noise"), pa.scalar("")),
         pc.if_else(pa.array(augmented), pa.scalar("ab" * 32), pa.scalar(""))],
        names=["transform_id", "params_fingerprint"], mask=mask)
    return pa.table({
        "observation_id": prefixed("o", k),
        "sample_id": prefixed("s", k // 2),
        "source_id": pa.array(np.where(k % 2 == 1, "nir", "vis")),
        "group_id": prefixed("g", (k // 2) // 4),
        "origin_id": origin,
        "augmented": pa.array(augmented),
        "metadata": metadata,
        "tags": tags,
        "augmentation": augmentation,
    })


def fold_set(table, n_folds=5):
    """Five folds that keep whole blocks of twelve samples together: a
    block holds whole groups (four samples each) and every augmentation's
    origin (a row of the sample before), so no fold leaks."""
    samples = sorted(set(table.column("sample_id").to_pylist()), key=lambda s: int(s[1:]))
    folds = []
    for f in range(n_folds):
        val = [s for s in samples if (int(s[1:]) // 12) % n_folds == f]
        train = [s for s in samples if (int(s[1:]) // 12) % n_folds != f]
        folds.append({"fold_id": f"f{f}", "train_sample_ids": train, "validation_sample_ids": val})
    return json.dumps({"id": "cv5", "sample_ids": samples, "folds": folds})


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ---- the same table rules, by each peer


class Invalid(Exception):
    pass


def polars_rules(df):
    import polars as pl

    if df.height == 0:
        raise Invalid("no rows")
    if df.select(pl.col("observation_id").is_duplicated().any()).item():
        raise Invalid("duplicate observation id")
    conflicts = (df.lazy().filter(pl.col("group_id").is_not_null()).group_by("sample_id")
                 .agg(pl.col("group_id").n_unique().alias("n")).filter(pl.col("n") > 1).collect())
    if conflicts.height:
        raise Invalid("conflicting groups")
    bad = df.filter(pl.col("augmented").fill_null(False) != pl.col("origin_id").is_not_null())
    if bad.height:
        raise Invalid("origin and augmented disagree")
    dangling = (df.lazy().filter(pl.col("origin_id").is_not_null()).select("origin_id")
                .join(df.lazy().select(pl.col("observation_id").alias("origin_id")), on="origin_id", how="anti")
                .collect())
    if dangling.height:
        raise Invalid("dangling origin")


DUCKDB_RULES = [
    "SELECT observation_id FROM t GROUP BY observation_id HAVING count(*) > 1 LIMIT 1",
    "SELECT sample_id FROM t WHERE group_id IS NOT NULL GROUP BY sample_id "
    "HAVING count(DISTINCT group_id) > 1 LIMIT 1",
    "SELECT observation_id FROM t WHERE coalesce(augmented, false) <> (origin_id IS NOT NULL) LIMIT 1",
    "SELECT origin_id FROM t WHERE origin_id IS NOT NULL AND origin_id NOT IN (SELECT observation_id FROM t) LIMIT 1",
]


def duckdb_rules(con):
    for q in DUCKDB_RULES:
        if con.execute(q).fetchone() is not None:
            raise Invalid(q)


def pandera_schema():
    import pandera.pandas as pdr

    ident = pdr.Check.str_matches(ID_PATTERN)

    def one_group_per_sample(df):
        g = df[df["group_id"].notna()].groupby("sample_id")["group_id"].nunique()
        return bool((g <= 1).all())

    def origins_present(df):
        origins = df["origin_id"].dropna()
        return bool(origins.isin(df["observation_id"]).all())

    def origin_iff_augmented(df):
        return bool((df["augmented"].fillna(False).astype(bool) == df["origin_id"].notna()).all())

    return pdr.DataFrameSchema(
        {
            "observation_id": pdr.Column(str, ident, unique=True),
            "sample_id": pdr.Column(str, ident),
            "source_id": pdr.Column(str, ident, nullable=True),
            "group_id": pdr.Column(str, ident, nullable=True),
            "origin_id": pdr.Column(str, ident, nullable=True),
        },
        checks=[pdr.Check(one_group_per_sample), pdr.Check(origins_present), pdr.Check(origin_iff_augmented)],
    )


def fmt(s):
    return f"{s * 1e3:9.1f} ms" if s < 10 else f"{s:9.2f} s "


# (what is compared, the figure over ours that meets it, label of theirs, label of ours)
TARGETS = [
    ("validation vs the JSON function", 5.0, "json: validate_sample_relation_table_json", "arrow: validate"),
    ("fold check vs the JSON fold check", 5.0, "json: fold check, 5 folds", "arrow: fold check, 5 folds"),
    ("validation vs polars expressions", 1.0, "polars expressions: table rules", "arrow: validate"),
    ("validation vs DuckDB SQL", 1.0, "duckdb SQL: table rules", "arrow: validate"),
    ("validation vs pandera", 20.0, "pandera on pandas: table rules", "arrow: validate"),
]
MEMORY_TARGET = 0.5  # growth during a call, as a share of the table's Arrow buffers


def run_size(rows, args):
    table = relation_table(rows)
    folds = fold_set(table)
    if args.shuffle:
        # take() gathers the rows into new contiguous buffers, as a table read
        # from a file in that order would have them.
        table = table.take(pa.array(np.random.default_rng(20261214).permutation(rows)))
    buffers = table.nbytes
    order = "shuffled rows" if args.shuffle else "rows in number order"
    print(f"\n{rows:,} rows ({order}), Arrow buffers {buffers / 2**20:.1f} MiB; median of {args.repeats}")
    results, memory = {}, {}

    def run(label, fn, measure_memory=True):
        try:
            fn()
        except Exception as e:  # a peer that cannot run is reported, not hidden
            print(f"  {label:<44} failed: {type(e).__name__}: {str(e)[:80]}")
            return
        s = median_time(fn, args.repeats)
        grow = rss_growth(fn) if measure_memory else None
        results[label] = s
        mem = ""
        if grow is not None:
            memory[label] = grow / buffers
            mem = f"  rss +{grow / 2**20:8.1f} MiB ({grow / buffers:4.2f} of the table)"
        print(f"  {label:<44} {fmt(s)}{mem}")

    run("arrow: validate", lambda: A.validate_sample_relation_table(table))
    pl_df = _polars(table)
    if pl_df is not None:
        run("arrow: validate (polars DataFrame)", lambda: A.validate_sample_relation_table(pl_df),
            measure_memory=False)
    run("arrow: fold check, 5 folds", lambda: A.validate_fold_set_against_sample_relations(folds, table))
    run("arrow: fingerprint", lambda: A.sample_relation_table_fingerprint(table))
    run("arrow: to JSON text", lambda: A.sample_relation_table_json(table))
    if not args.no_json:
        text = A.sample_relation_table_json(table)
        print(f"  (the same rows as JSON: {len(text) / 2**20:.1f} MiB)")
        run("json: validate_sample_relation_table_json", lambda: nd.validate_sample_relation_table_json(text))
        run("json: fold check, 5 folds",
            lambda: nd.validate_fold_set_against_sample_relations_json(folds, text))
        run("json: fingerprint", lambda: nd.sample_relation_table_fingerprint_json(text))
        assert nd.sample_relation_table_fingerprint_json(text) == A.sample_relation_table_fingerprint(table)
        del text
    if pl_df is not None:
        run("polars expressions: table rules", lambda: polars_rules(pl_df), measure_memory=False)
        del pl_df
    try:
        import duckdb

        con = duckdb.connect()
        con.register("t", table)
        run("duckdb SQL: table rules", lambda: duckdb_rules(con), measure_memory=False)
        con.close()
    except ImportError:
        print("  duckdb not installed")
    if not args.no_pandera:
        try:
            schema = pandera_schema()
            frame = table.select(["observation_id", "sample_id", "source_id", "group_id", "origin_id",
                                  "augmented"]).to_pandas()
            run("pandera on pandas: table rules", lambda: schema.validate(frame), measure_memory=False)
            del frame
        except ImportError:
            print("  pandera not installed")

    print(f"targets at {rows:,} rows (figure: their time / ours; memory: growth / Arrow buffers)")
    for what, need, theirs, ours in TARGETS:
        if theirs in results and ours in results:
            got = results[theirs] / results[ours]
            verdict = "met" if got >= need else "NOT met"
            print(f"  {what:<40} {got:7.1f}x  (target >= {need:g}x)  {verdict}")
        else:
            print(f"  {what:<40}     n/a")
    for label in ("arrow: validate", "arrow: fold check, 5 folds"):
        if label in memory:
            verdict = "met" if memory[label] <= MEMORY_TARGET else "NOT met"
            print(f"  memory, {label[7:]:<32} {memory[label]:7.2f}   (target <= {MEMORY_TARGET:g})  {verdict}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, nargs="+", default=[200_000, 10_000_000])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no-pandera", action="store_true", help="leave out the pandera peer (slow on large tables)")
    ap.add_argument("--no-json", action="store_true", help="leave out the JSON functions")
    ap.add_argument("--shuffle", action="store_true", help="put the rows in a fixed random order first")
    args = ap.parse_args()
    for rows in args.rows:
        run_size(rows, args)
        gc.collect()


def _polars(table):
    try:
        import polars as pl
    except ImportError:
        return None
    return pl.from_arrow(table)


if __name__ == "__main__":
    main()
