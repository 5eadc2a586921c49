"""Relation tables from Arrow producers (pyarrow, polars, pandas): the same
outcomes as the JSON functions on the same rows, the column rules, and the
release of every capsule."""

import json
import random
import re

import pytest

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

from nomvik_data import _arrow  # noqa: E402
from nomvik_data import arrow as A  # noqa: E402

HEX64 = "0123456789abcdef" * 4
IDS = ["observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id"]
LINE_POSITION = re.compile(r" at line \d+ column \d+$")
ROW_POSITION = re.compile(r" at row (\d+) column `([a-z_.]+)`$")


# ---------------------------------------------------------------------------
# Random tables. A row is a dict of the columns' Python values; the same rows
# are written as a JSON document for the reference outcome.


def random_rows(rng, n):
    samples = [f"s{k}" for k in range(max(1, n // 2))]
    group_of = {s: f"g{rng.randrange(3)}" for s in samples}
    rows = []
    for k in range(n):
        sample = rng.choice(samples)
        row = {
            "observation_id": f"o{k:03d}.{rng.randrange(10)}",
            "sample_id": sample,
            "source_id": rng.choice([None, "nir", "raman"]),
            "target_id": rng.choice([None, "y"]),
            "group_id": rng.choice([None, group_of[sample]]),
            "origin_id": None,
            "repetition_id": rng.choice([None, "r1", "r2"]),
            "augmented": rng.choice([None, False]),
            "excluded": rng.choice([None, False, True]),
            "metadata": rng.choice([None, "{}", '{"b":1,"a":[1.5,"x"]}', '{"k":{"z":null,"a":true}}', '{"d":1,"d":2}']),
            "tags": rng.choice([None, [], ["t1"], ["b", "a", "é"]]),
            "augmentation": None,
        }
        if rows and rng.random() < 0.3:
            row["augmented"] = True
            row["origin_id"] = rng.choice(rows)["observation_id"]
            if rng.random() < 0.7:
                row["augmentation"] = {
                    "transform_id": rng.choice(["flip", "noise σ"]),
                    "params_fingerprint": rng.choice([None, HEX64, HEX64.upper()]),
                    "metadata": rng.choice([None, "{}", '{"p":2,"a":1}']),
                }
        rows.append(row)
    rng.shuffle(rows)
    return rows


def set_member(row, name, value):
    row[name] = value


# One fault each: (name, function(rng, rows) changing the rows in place).
def break_duplicate(rng, rows):
    a, b = rng.sample(range(len(rows)), 2)
    rows[b]["observation_id"] = rows[a]["observation_id"]


def break_group_conflict(rng, rows):
    a, b = rng.sample(range(len(rows)), 2)
    rows[b]["sample_id"] = rows[a]["sample_id"]
    rows[a]["group_id"] = "ga"
    rows[b]["group_id"] = "gb"


def break_dangling_origin(rng, rows):
    row = rng.choice(rows)
    row.update(augmented=True, origin_id="nowhere")


def break_origin_without_augmented(rng, rows):
    rng.choice(rows).update(augmented=rng.choice([None, False]), origin_id=rows[0]["observation_id"])


def break_augmented_without_origin(rng, rows):
    rng.choice(rows).update(augmented=True, origin_id=None)


def break_own_origin(rng, rows):
    row = rng.choice(rows)
    row.update(augmented=True, origin_id=row["observation_id"])


def break_augmentation(rng, rows):
    row = rng.choice(rows)
    row["augmentation"] = rng.choice([
        {"transform_id": " \u00a0", "params_fingerprint": None, "metadata": None},
        {"transform_id": "t", "params_fingerprint": HEX64[:63], "metadata": None},
        {"transform_id": "t", "params_fingerprint": "g" * 64, "metadata": None},
        {"transform_id": "t", "params_fingerprint": None, "metadata": '{" ":1}'},
        {"transform_id": "t", "params_fingerprint": None, "metadata": None},  # on a non-augmented row
    ])


def break_identifier(rng, rows):
    row = rng.choice(rows)
    member = rng.choice(IDS)
    row[member] = rng.choice(["a b", "", "é", "x" * 129, "a/b"])


def break_required_null(rng, rows):
    rng.choice(rows)[rng.choice(["observation_id", "sample_id"])] = None


def break_tag_item(rng, rows):
    rng.choice(rows)["tags"] = ["a", None]


def break_metadata_shape(rng, rows):
    rng.choice(rows)["metadata"] = rng.choice(["[1]", "5", '"x"', "null", '{"a":}', '{"a":1} x', "{"])


def break_transform_null(rng, rows):
    rng.choice(rows)["augmentation"] = {"transform_id": None, "params_fingerprint": None, "metadata": None}


FAULTS = [
    None,
    break_duplicate,
    break_group_conflict,
    break_dangling_origin,
    break_origin_without_augmented,
    break_augmented_without_origin,
    break_own_origin,
    break_augmentation,
    break_identifier,
    break_required_null,
    break_tag_item,
    break_metadata_shape,
    break_transform_null,
]


def json_row(row):
    """The row as a member of a table document; the arrow null of a boolean
    is false, of an optional member absent (null)."""
    out = {}
    for name in IDS:
        out[name] = row[name]
    out["augmented"] = bool(row["augmented"])
    out["excluded"] = bool(row["excluded"])
    return out


def json_document(rows):
    """The same rows as a JSON text, or None when a value has no JSON form
    (metadata text that is not JSON)."""
    parts = []
    for row in rows:
        members = [json.dumps(k) + ":" + json.dumps(v) for k, v in json_row(row).items()]
        if row["metadata"] is not None:
            try:
                json.loads(row["metadata"])
            except ValueError:
                return None
            members.append('"metadata":' + row["metadata"])
        if row["tags"] is not None:
            members.append('"tags":' + json.dumps(row["tags"]))
        aug = row["augmentation"]
        if aug is not None:
            inner = ['"transform_id":' + json.dumps(aug["transform_id"])]
            if aug["params_fingerprint"] is not None:
                inner.append('"params_fingerprint":' + json.dumps(aug["params_fingerprint"]))
            if aug["metadata"] is not None:
                try:
                    json.loads(aug["metadata"])
                except ValueError:
                    return None
                inner.append('"metadata":' + aug["metadata"])
            members.append('"augmentation":{' + ",".join(inner) + "}")
        parts.append("{" + ",".join(members) + "}")
    return '{"rows":[' + ",".join(parts) + "]}"


# ---------------------------------------------------------------------------
# Arrow tables of the rows, in every accepted column type


STRING_TYPES = {
    "string": pa.string(),
    "large_string": pa.large_string(),
    "string_view": pa.string_view(),
    "dictionary": pa.dictionary(pa.int32(), pa.string()),
    "dictionary8": pa.dictionary(pa.int8(), pa.large_string()),
}


def string_array(values, kind):
    if kind.startswith("dictionary"):
        return pa.array(values, pa.string()).dictionary_encode().cast(STRING_TYPES[kind])
    return pa.array(values, STRING_TYPES[kind])


def arrow_table(rows, rng, drop_absent=True):
    """A pyarrow table of the rows: random string layouts per column, list or
    large list tags, columns that hold nothing but nulls left out or given the
    null type, and an extra column that must be ignored."""
    kind = lambda: rng.choice(list(STRING_TYPES))  # noqa: E731
    columns = {}
    for name in IDS + ["metadata"]:
        values = [r[name] for r in rows]
        if all(v is None for v in values) and name not in ("observation_id", "sample_id") and drop_absent:
            choice = rng.randrange(3)
            if choice == 0:
                continue
            if choice == 1:
                columns[name] = pa.nulls(len(rows))
                continue
        columns[name] = string_array(values, kind())
    for name in ("augmented", "excluded"):
        values = [r[name] for r in rows]
        if all(not v for v in values) and rng.random() < 0.3:
            continue
        columns[name] = pa.array(values, pa.bool_())
    tag_item = STRING_TYPES[rng.choice(["string", "large_string", "string_view"])]
    tag_list = rng.choice([pa.list_, pa.large_list])
    columns["tags"] = pa.array([r["tags"] for r in rows], tag_list(tag_item))
    augs = [r["augmentation"] for r in rows]
    if any(a is not None for a in augs) or rng.random() < 0.5:
        fields = [
            pa.field("transform_id", STRING_TYPES[kind()]),
            pa.field("params_fingerprint", pa.string()),
            pa.field("metadata", pa.large_string()),
            pa.field("ignored", pa.int64()),
        ]
        rng.shuffle(fields)
        struct = pa.struct(fields)
        columns["augmentation"] = pa.array(
            [None if a is None else {**a, "ignored": 1} for a in augs], struct
        )
    columns["unrelated"] = pa.array(range(len(rows)), pa.int64())
    names = list(columns)
    rng.shuffle(names)
    return pa.table({k: columns[k] for k in names})


def plain_table(rows):
    """A pyarrow table of the rows in the plainest layout: string columns,
    boolean flags, a list of strings for the tags and the augmentation as a
    struct of its three members."""
    aug_type = pa.struct([("transform_id", pa.string()), ("params_fingerprint", pa.string()), ("metadata", pa.string())])
    columns = {name: pa.array([r[name] for r in rows], pa.string()) for name in IDS + ["metadata"]}
    columns.update(augmented=pa.array([r["augmented"] for r in rows], pa.bool_()),
                   excluded=pa.array([r["excluded"] for r in rows], pa.bool_()),
                   tags=pa.array([r["tags"] for r in rows], pa.list_(pa.string())),
                   augmentation=pa.array([r["augmentation"] for r in rows], aug_type))
    return pa.table(columns)


def chunked(table, rng):
    """The table split into batches at random places, zero-row batches
    included, as a reader streams them."""
    n = table.num_rows
    cuts = sorted(rng.randrange(n + 1) for _ in range(rng.randrange(4)))
    batches, start = [], 0
    for cut in cuts + [n]:
        batches.append(table.slice(start, cut - start))
        start = cut
    batches = [b for t in batches for b in t.to_batches()] or table.to_batches()
    if rng.random() < 0.5:
        batches.insert(rng.randrange(len(batches) + 1), pa.RecordBatch.from_pylist([], schema=table.schema))
    return pa.RecordBatchReader.from_batches(table.schema, batches)


# ---------------------------------------------------------------------------
# Outcomes


def outcome(fn, *args):
    """("ok", value) or (class name, code, message, context) with the
    position suffix taken off, plus the position found."""
    try:
        return ("ok", fn(*args)), None
    except Exception as e:  # the exception class is part of the outcome
        if not hasattr(e, "code"):
            raise
        message, position = str(e), None
        for pattern in (LINE_POSITION, ROW_POSITION):
            m = pattern.search(message)
            if m:
                message, position = message[: m.start()], m.groups() or ("line",)
        context = dict(e.context)
        if "detail" in context:
            for pattern in (LINE_POSITION, ROW_POSITION):
                context["detail"] = pattern.sub("", context["detail"])
        return (type(e).__name__, e.code, message, context), position


def fold_set_for(rows, rng):
    samples = sorted({r["sample_id"] for r in rows if isinstance(r["sample_id"], str)}) or ["s0"]
    rng.shuffle(samples)
    k = min(len(samples), rng.randrange(1, 4))
    folds = []
    for f in range(k):
        validation = samples[f::k]
        train = [s for s in samples if s not in validation]
        if train and rng.random() < 0.3:
            train = train[:-1]
        folds.append({"fold_id": f"f{f}", "train_sample_ids": train, "validation_sample_ids": validation})
    fs = {"id": "fs", "sample_ids": list(samples), "folds": folds}
    if rng.random() < 0.3:
        fs["sample_ids"].append("extra")
        fs["folds"][0]["validation_sample_ids"].append("extra")
    return json.dumps(fs)


def check_same(nd, rows, data, fold_set, where):
    doc = json_document(rows)
    pairs = [
        (A.validate_sample_relation_table, nd.validate_sample_relation_table_json, ()),
        (A.sample_relation_table_fingerprint, nd.sample_relation_table_fingerprint_json, ()),
        (A.validate_fold_set_against_sample_relations, nd.validate_fold_set_against_sample_relations_json,
         (fold_set,)),
    ]
    for ours, theirs, before in pairs:
        got, got_at = outcome(ours, *before, data() if callable(data) else data)
        if doc is None:
            # No document has these rows; the reading error is still one.
            assert got[0] == "NomvikDataCompatibilityError", where
            assert got_at is not None and got_at[1] in ("metadata", "augmentation.metadata"), where
            continue
        want, want_at = outcome(theirs, *before, doc)
        assert got == want, (where, ours.__name__)
        assert (got_at is None) == (want_at is None), where


@pytest.mark.parametrize("seed", range(12))
def test_pyarrow_tables_match_json(nd, seed):
    rng = random.Random(seed)
    for _ in range(200):
        rows = random_rows(rng, rng.randrange(1, 12))
        fault = rng.choice(FAULTS)
        if fault is not None and len(rows) >= 2:
            fault(rng, rows)
        table = arrow_table(rows, rng)
        fold_set = fold_set_for(rows, rng)
        check_same(nd, rows, lambda: chunked(table, rng), fold_set, (seed, fault and fault.__name__, rows))
        check_same(nd, rows, table, fold_set, (seed, fault and fault.__name__, rows))


def large_rows(n):
    """Valid rows: two observations per sample, four samples per group, every
    third row an augmentation of the row before it."""
    rows = []
    for k in range(n):
        augmented = k % 3 == 2
        rows.append({
            "observation_id": f"o{k}", "sample_id": f"s{k // 2}", "source_id": None, "target_id": None,
            "group_id": f"g{k // 8}", "origin_id": f"o{k - 1}" if augmented else None, "repetition_id": None,
            "augmented": augmented, "excluded": False, "metadata": '{"k":1}', "tags": None,
            "augmentation": {"transform_id": "flip", "params_fingerprint": None, "metadata": None}
            if augmented else None,
        })
    return rows


# Faults far apart in a table large enough to be read on two threads: each
# outcome must still be the first fault in row order, whichever thread and
# whichever part of the hash tables meets it.
LARGE_FAULTS = {
    "valid": {},
    "duplicate across halves": {15_001: {"observation_id": "o10"}},
    "group conflict across halves": {17_001: {"group_id": "g9"}},
    "dangling origin late": {19_001: {"origin_id": "nowhere"}},
    "rule early, reading fault late": {100: {"augmented": True}, 19_500: {"sample_id": "bad id"}},
    "two rule faults, the earlier wins": {12_001: {"observation_id": "o3"}, 15_000: {"augmented": True}},
    "smallest dangling origin wins": {10_001: {"origin_id": "zz"}, 19_001: {"origin_id": "aa"}},
}


def large_table_with(faults, n=20_000):
    """n valid rows with the given rows changed, as dicts and as a table."""
    rows = large_rows(n)
    for k, change in faults.items():
        rows[k].update(change)
    return rows, pa.Table.from_pylist(rows)


@pytest.mark.parametrize("faults", LARGE_FAULTS.values(), ids=LARGE_FAULTS.keys())
def test_large_tables_match_json(nd, faults):
    rows, table = large_table_with(faults)
    # Three folds of whole groups.
    samples = [f"s{k}" for k in range(10_000)]
    fold_set = json.dumps({"id": "fs", "sample_ids": samples, "folds": [
        {"fold_id": f"f{f}", "train_sample_ids": [s for k, s in enumerate(samples) if k // 4 % 3 != f],
         "validation_sample_ids": [s for k, s in enumerate(samples) if k // 4 % 3 == f]} for f in range(3)]})
    rng = random.Random(7)
    check_same(nd, rows, table, fold_set, list(faults))
    check_same(nd, rows, lambda: chunked(table, rng), fold_set, list(faults))


# Faults beside the row where a large table's first pass splits it between
# two threads (row 10,000 of 20,000), with batch edges at, beside and away
# from that row: a row's sample and group are judged against the row before
# it, and an origin against the row before's observation, whichever thread
# read that row.
SPLIT_FAULTS = {
    "valid": {},
    "sample carried over the split, same group": {10_000: {"sample_id": "s4999", "group_id": "g1249"}},
    "sample carried over the split, other group": {10_000: {"sample_id": "s4999"}},
    "group changes just after the split": {10_001: {"group_id": "g1249"}},
    "group changes just before the split": {9_999: {"group_id": "g1250"}},
    "duplicate of the row before the split": {10_000: {"observation_id": "o9999"}},
    "duplicate of the row after the split": {9_999: {"observation_id": "o10000"}},
    "origin names the row before the split": {10_001: {"origin_id": "o9999"}},
    "origin names the row after it": {10_001: {"origin_id": "o10002"}},
    "dangling origin just after the split": {10_001: {"origin_id": "o20000"}},
}

def cut_at(table, cuts):
    """A stream of `table`'s rows whose batches end at each row in `cuts`."""
    edges = [0, *cuts, table.num_rows]
    return pa.RecordBatchReader.from_batches(
        table.schema, [b for lo, hi in zip(edges, edges[1:]) for b in table.slice(lo, hi - lo).to_batches()])


SPLIT_CUTS = {"one batch": [], "cut at the split": [10_000], "cut beside it": [9_999, 10_001],
              "batches of 1,000": list(range(1_000, 20_000, 1_000)), "rows one by one": list(range(9_995, 10_006))}


@pytest.mark.parametrize("faults", SPLIT_FAULTS.values(), ids=SPLIT_FAULTS.keys())
def test_faults_at_the_split_between_threads_match_json(nd, faults):
    rows, table = large_table_with(faults)
    doc = json_document(rows)
    want, want_at = outcome(nd.validate_sample_relation_table_json, doc)
    for name, cuts in SPLIT_CUTS.items():
        reader = cut_at(table, cuts)
        got, got_at = outcome(A.validate_sample_relation_table, reader)
        assert got == want, (list(faults), name)
        assert (got_at is None) == (want_at is None), (list(faults), name)


# Identifiers in increasing order (by length, then bytes) are taken as all
# different, and samples in that order as one group each, without a table;
# the order is noted per run of rows and joined at the edges of batches and
# at the split between threads (row 10,000 of 20,000). Each case breaks or
# keeps that order beside an edge; the outcome is the JSON function's.
ORDER_CASES = {
    "in order": {},
    "two ids swapped, all different": {5: {"observation_id": "o6"}, 6: {"observation_id": "o5"}},
    "first two rows one id": {1: {"observation_id": "o0"}, 2: {"origin_id": "o0"}},
    "the rows on both sides of the split one id": {10_000: {"observation_id": "o9999"},
                                                   10_001: {"origin_id": "o9999"}},
    "last two rows one id": {19_999: {"observation_id": "o19998"}},
    "last row repeats an early id": {19_999: {"observation_id": "o5"}},
    "a longer id before a shorter one": {99: {"observation_id": "o0099"}},
    "same length, lower bytes": {12_345: {"observation_id": "o12344"}, 12_344: {"observation_id": "o12345"}},
    "a longer id just after the split": {10_000: {"observation_id": "o09999"}},
    "an early id again just after the split": {10_000: {"observation_id": "o1000"}, 10_001: {"origin_id": "o1000"}},
    "a sample's second row in another group": {3: {"group_id": "g1"}},
    "a sample back after others, its own group": {30: {"sample_id": "s3", "group_id": "g0"}},
    "a sample back after others, another group": {30: {"sample_id": "s3", "group_id": "g3"}},
    "a row without group, then the sample in another group": {3: {"group_id": None},
                                                              4: {"sample_id": "s1", "group_id": "g1"}},
    "a sample back after the split, another group": {10_002: {"sample_id": "s4998", "group_id": "g1250"}},
    "a sample back on the last row, its own group": {19_999: {"sample_id": "s0", "group_id": "g0"}},
    "origin names the first row": {2_000: {"origin_id": "o0"}},
    "origin names a row after the split, from before it": {9_998: {"origin_id": "o15000"}},
    "origin past the last id": {19_997: {"origin_id": "o20000"}},
}

ORDER_CUTS = {"one batch": [], "cut at the split": [10_000], "cuts beside both ends": [1, 2, 19_998, 19_999],
              "batches of 1,000": list(range(1_000, 20_000, 1_000)), "batches cut mid-sample": [3, 10_001, 12_345]}


@pytest.mark.parametrize("faults", ORDER_CASES.values(), ids=ORDER_CASES.keys())
def test_identifiers_in_and_out_of_order_match_json(nd, faults):
    rows, table = large_table_with(faults)
    doc = json_document(rows)
    want, want_at = outcome(nd.validate_sample_relation_table_json, doc)
    want_fp = outcome(nd.sample_relation_table_fingerprint_json, doc)[0]
    fold_set = block_folds([f"s{k}" for k in range(10_000)])
    want_folds, want_folds_at = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, doc)
    for name, cuts in ORDER_CUTS.items():
        reader = cut_at(table, cuts)
        got, got_at = outcome(A.validate_sample_relation_table, reader)
        assert got == want, (list(faults), name)
        assert (got_at is None) == (want_at is None), (list(faults), name)
        assert outcome(A.sample_relation_table_fingerprint, cut_at(table, cuts))[0] == want_fp, (list(faults), name)
        got, got_at = outcome(A.validate_fold_set_against_sample_relations, fold_set, cut_at(table, cuts))
        assert got == want_folds, (list(faults), name)
        assert (got_at is None) == (want_folds_at is None), (list(faults), name)


# The fold check reads a large table and places its rows among the fold
# set's samples in chunks of 16,384 rows, handed out to both threads; a row
# whose sample is the row before's takes that row's place without a lookup,
# and one whose group is the row before's takes its number. Faults and
# repeated samples beside the first chunk edge (row 16,384 of 20,000) and
# beside a block edge within a chunk (row 256), with batch edges at, beside
# and away from the chunk edge, must give the JSON function's outcome.
def augmented_from(origin):
    return {"augmented": True, "origin_id": origin,
            "augmentation": {"transform_id": "flip", "params_fingerprint": None, "metadata": None}}


# The folds keep blocks of twelve samples (24 rows) together: whole groups,
# each augmentation beside its origin; the edge falls inside block 682
# (fold 1), block 680 is in fold 2.
EDGE_FAULTS = {
    "valid": ({}, ()),
    "sample carried over the edge, same group": ({16_384: {"sample_id": "s8191", "group_id": "g2047"}}, ()),
    "sample carried over the edge, other group": ({16_384: {"sample_id": "s8191"}}, ()),
    "sample carried over a block edge": ({256: {"sample_id": "s127", "group_id": "g31"}}, ()),
    "duplicate of the row before the edge": ({16_384: {"observation_id": "o16383"}}, ()),
    "dangling origin just after the edge": ({16_385: {"origin_id": "o20000"}}, ()),
    "group leaks across the edge": ({16_384: {"group_id": "g2040"}, 16_385: {"group_id": "g2040"}}, ()),
    "origin elsewhere leaks across the edge": ({16_384: augmented_from("o16343")}, ()),
    "origin beside leaks across the edge": (
        {16_384: {"sample_id": "s8160", "group_id": "g2040", **augmented_from("o16383")}}, ()),
    "sample of the edge row missing from the fold set": ({}, ("s8192",)),
    "sample missing and a table fault": ({16_384: {"observation_id": "o16383"}}, ("s8192",)),
    "fold set fault and a table fault": ({16_384: {"observation_id": "o16383"}}, ("s8192", "s8191")),
}

EDGE_CUTS = {"one batch": [], "cut at the edge": [16_384], "cut beside it": [16_383, 16_385],
             "batches of 1,000": list(range(1_000, 20_000, 1_000)), "rows one by one": list(range(16_380, 16_390))}


def block_folds(samples, dropped=()):
    """Three folds of blocks of twelve samples, the dropped ones left out of
    the set's samples; a sample dropped that the folds still list (any but
    the first dropped) makes the fold set itself faulty."""
    listed = [s for s in samples if s not in dropped[:1]]
    folds = [{"fold_id": f"f{f}",
              "train_sample_ids": [s for s in listed if int(s[1:]) // 12 % 3 != f],
              "validation_sample_ids": [s for s in listed if int(s[1:]) // 12 % 3 == f]} for f in range(3)]
    return json.dumps({"id": "fs", "sample_ids": [s for s in samples if s not in dropped], "folds": folds})


@pytest.mark.parametrize("case", EDGE_FAULTS.values(), ids=EDGE_FAULTS.keys())
def test_fold_check_faults_at_the_chunk_edge_match_json(nd, case):
    faults, dropped = case
    rows, table = large_table_with(faults)
    fold_set = block_folds([f"s{k}" for k in range(10_000)], dropped)
    want, want_at = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, json_document(rows))
    for name, cuts in EDGE_CUTS.items():
        reader = cut_at(table, cuts)
        got, got_at = outcome(A.validate_fold_set_against_sample_relations, fold_set, reader)
        assert got == want, (list(faults), dropped, name)
        assert (got_at is None) == (want_at is None), (list(faults), dropped, name)


# The fold check reads its table in chunks of 16,384 rows on both threads,
# each chunk noting the order of its own identifiers, and joins the notes in
# table order once all are read. In the cases below each chunk of a
# 50,000-row table is in order on its own and the order breaks only where
# one chunk meets the next (rows 16,384, 32,768 and 49,152), or the order
# holds and origins point across chunks; a join that loses a chunk or a
# seam takes a faulty table for a valid one.
CHUNK_ORDER_CASES = {
    "in order": {},
    "first chunk's last id again": {16_384: {"observation_id": "o16383"}, 16_385: {"origin_id": "o16383"}},
    "an early id opens the last chunk": {49_152: {"observation_id": "o5"}},
    "a shorter id opens a chunk, all different": {32_768: {"observation_id": "o5x"}},
    "a sample carried over a chunk edge, same group": {16_384: {"sample_id": "s8191", "group_id": "g2047"}},
    "a sample carried over a chunk edge, other group": {16_384: {"sample_id": "s8191"}},
    "a sample back at a chunk's start, another group": {32_768: {"sample_id": "s3", "group_id": "g3"}},
    "a sample back at a chunk's start, its own group": {32_768: {"sample_id": "s3", "group_id": "g0"}},
    "a chunk's first row an augmentation of the row before": {16_384: augmented_from("o16383")},
    "origin in a later chunk names an earlier one": {40_001: {"origin_id": "o100"}},
    "origin past the last id": {49_997: {"origin_id": "o50000"}},
}

CHUNK_CUTS = {"one batch": [], "cut at the chunk edges": [16_384, 32_768, 49_152],
              "cut beside them": [16_383, 32_769, 49_151], "batches of 7,000": list(range(7_000, 50_000, 7_000))}


@pytest.mark.parametrize("faults", CHUNK_ORDER_CASES.values(), ids=CHUNK_ORDER_CASES.keys())
def test_fold_check_joins_the_order_of_its_chunks_like_json(nd, faults):
    rows, table = large_table_with(faults, 50_000)
    fold_set = block_folds([f"s{k}" for k in range(25_000)])
    want, want_at = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, json_document(rows))
    for name, cuts in CHUNK_CUTS.items():
        got, got_at = outcome(A.validate_fold_set_against_sample_relations, fold_set, cut_at(table, cuts))
        assert got == want, (list(faults), name)
        assert (got_at is None) == (want_at is None), (list(faults), name)


# A large table's origin leaks are sought beside its groups, on another
# thread, but the folds are still reported in order, a fold's group leak
# before its origin leak, and a fault found before the folds (a sample the
# fold set lacks) before either. The folds are block_folds': block b of
# twelve samples (24 rows, three groups) is validated in fold b % 3.
# Rows 48 and 49 (s24, block 2) moved into g0 (block 0) or g3 (block 1)
# make a group leak in folds 0 and 2 or 1 and 2; row 2's origin in block 1
# or row 26's in block 2 makes an origin leak in folds 0 and 1 or 1 and 2.
GROUP_LEAK_FOLD_0 = {48: {"group_id": "g0"}, 49: {"group_id": "g0"}}
GROUP_LEAK_FOLD_1 = {48: {"group_id": "g3"}, 49: {"group_id": "g3"}}
ORIGIN_LEAK_FOLD_0 = {2: {"origin_id": "o30"}}
ORIGIN_LEAK_FOLD_1 = {26: {"origin_id": "o50"}}
LEAK_ORDER = {
    "origin leak in an earlier fold than a group leak":
        ({**GROUP_LEAK_FOLD_1, **ORIGIN_LEAK_FOLD_0}, (), 'fold `f0` leaks augmentation origin `o30`'),
    "group leak in an earlier fold than an origin leak":
        ({**GROUP_LEAK_FOLD_0, **ORIGIN_LEAK_FOLD_1}, (), 'fold `f0` leaks group `g0`'),
    "both in one fold": ({**GROUP_LEAK_FOLD_1, **ORIGIN_LEAK_FOLD_1}, (), 'fold `f1` leaks group `g3`'),
    "an origin leak alone": (ORIGIN_LEAK_FOLD_1, (), 'fold `f1` leaks augmentation origin `o50`'),
    "an origin leak and a sample the fold set lacks":
        (ORIGIN_LEAK_FOLD_0, ("s9000",), 'is missing relation sample `s9000`'),
}


@pytest.mark.parametrize("case", LEAK_ORDER.values(), ids=LEAK_ORDER.keys())
def test_fold_check_reports_group_and_origin_leaks_in_fold_order(nd, case):
    faults, dropped, message = case
    rows, table = large_table_with(faults)
    fold_set = block_folds([f"s{k}" for k in range(10_000)], dropped)
    want = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, json_document(rows))
    assert message in want[0][2]
    for name, cuts in {"one batch": [], "batches of 1,000": list(range(1_000, 20_000, 1_000))}.items():
        reader = cut_at(table, cuts)
        assert outcome(A.validate_fold_set_against_sample_relations, fold_set, reader) == want, name


@pytest.mark.parametrize("rows", [
    large_rows(1),
    large_rows(2),
    [dict(large_rows(2)[0]), dict(large_rows(2)[0])],
    [large_rows(2)[0], dict(large_rows(2)[1], group_id="g1")],
    [large_rows(2)[0], dict(large_rows(2)[1], sample_id="s1", group_id="g1")],
], ids=["one row", "two rows", "two rows, one observation", "two rows, one sample in two groups",
        "two rows, two samples"])
def test_tables_of_one_and_two_rows_match_json(nd, rows):
    want, want_at = outcome(nd.validate_sample_relation_table_json, json_document(rows))
    got, got_at = outcome(A.validate_sample_relation_table, pa.Table.from_pylist(rows))
    assert got == want
    assert (got_at is None) == (want_at is None)
    samples = sorted({r["sample_id"] for r in rows})
    fold_set = json.dumps({"id": "fs", "sample_ids": samples, "folds": [
        {"fold_id": "f0", "train_sample_ids": samples[1:], "validation_sample_ids": samples[:1]},
        {"fold_id": "f1", "train_sample_ids": samples[:1], "validation_sample_ids": samples[1:]}][:len(samples)]})
    want, want_at = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, json_document(rows))
    got, got_at = outcome(A.validate_fold_set_against_sample_relations, fold_set, pa.Table.from_pylist(rows))
    assert got == want
    assert (got_at is None) == (want_at is None)


def one_byte_off(text, i):
    return text[:i] + ("b" if text[i] != "b" else "c") + text[i + 1:]


@pytest.mark.parametrize("length", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40])
def test_neighbouring_identifiers_one_byte_apart_are_told_apart(nd, length):
    # A row is compared with the row before it: an origin naming the row
    # before's observation, and a sample and group equal to the row before's,
    # are taken as known without a lookup. An identifier that differs in one
    # byte only, at any place, must still be looked up.
    text = "a" * length
    cases = [(None, None)]
    for i in range(length):
        cases += [("origin", i), ("group", i)]
    for member, i in cases:
        rows = large_rows(3)
        rows[1].update(observation_id=text)
        rows[2].update(origin_id=text)
        rows[0].update(sample_id="s" + text, group_id=text)
        rows[1].update(sample_id="s" + text, group_id=text)
        if member == "origin":
            rows[2]["origin_id"] = one_byte_off(text, i)
        elif member == "group":
            rows[1]["group_id"] = one_byte_off(text, i)
        want, want_at = outcome(nd.validate_sample_relation_table_json, json_document(rows))
        got, got_at = outcome(A.validate_sample_relation_table, pa.Table.from_pylist(rows))
        assert got == want, (member, i)
        assert (got_at is None) == (want_at is None), (member, i)
        assert (want[0] == "ok") == (member is None), (member, i)


def polars_frame(rows, rng):
    """The rows as a polars user builds them (string views, large lists,
    an all-None column of the null dtype), some columns categorical."""
    frame = pl.DataFrame(rows, infer_schema_length=None)
    categorical = [n for n in ("sample_id", "group_id", "source_id") if frame[n].dtype == pl.String]
    if categorical and rng.random() < 0.5:
        frame = frame.with_columns(pl.col(rng.choice(categorical)).cast(pl.Categorical))
    return frame


def pandas_frame(rows, rng):
    """The rows as a pandas user holds them: Python objects per column (an
    all-None column becomes the Arrow null type), sometimes with the
    pyarrow-backed string dtype."""
    frame = pd.DataFrame({name: [r[name] for r in rows] for name in rows[0]})
    if rng.random() < 0.5:
        for name in ("observation_id", "sample_id", "group_id"):
            frame[name] = frame[name].astype("string[pyarrow]")
    return frame


@pytest.mark.parametrize("seed", range(4))
def test_polars_and_pandas_tables_match_json(nd, seed):
    rng = random.Random(1000 + seed)
    for _ in range(60):
        rows = random_rows(rng, rng.randrange(1, 10))
        fault = rng.choice(FAULTS)
        if fault is not None and len(rows) >= 2:
            fault(rng, rows)
        table = arrow_table(rows, rng)
        fold_set = fold_set_for(rows, rng)
        where = (seed, fault and fault.__name__, rows)
        check_same(nd, rows, polars_frame(rows, rng), fold_set, where + ("polars",))
        check_same(nd, rows, pandas_frame(rows, rng), fold_set, where + ("pandas",))


@pytest.mark.parametrize("seed", range(4))
def test_json_form_reads_back_to_the_rows(nd, seed):
    rng = random.Random(2000 + seed)
    for _ in range(100):
        rows = random_rows(rng, rng.randrange(0, 10))
        table = arrow_table(rows, rng)
        text = A.sample_relation_table_json(chunked(table, rng))
        got = json.loads(text)["rows"]
        assert [{k: r[k] for k in IDS} for r in got] == [{k: r[k] for k in IDS} for r in rows]
        for g, r in zip(got, rows):
            assert g["metadata"] == json.loads(r["metadata"] or "{}")
            assert g.get("tags", []) == (r["tags"] or [])
            assert ("augmentation" in g) == (r["augmentation"] is not None)
        if rows:
            # The text the JSON functions read gives the same verdict and
            # fingerprint as the table itself.
            assert outcome(nd.sample_relation_table_fingerprint_json, text)[0] == \
                outcome(A.sample_relation_table_fingerprint, table)[0]
        assert _arrow.rows_json(table) == text[len(_arrow.ROWS_PREFIX): len(text) - len(_arrow.ROWS_SUFFIX)]


# ---------------------------------------------------------------------------
# The columns, judged before any row


def table_of(**columns):
    return pa.table(columns)


def compat_error(nd, fn, *args):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        fn(*args)
    assert info.value.code == "serialization_error"
    return str(info.value)


@pytest.mark.parametrize(
    "columns, message",
    [
        pytest.param({"sample_id": ["s"]}, "missing field `observation_id`", id="no observation_id"),
        pytest.param({"observation_id": ["o"]}, "missing field `sample_id`", id="no sample_id"),
        pytest.param({"x": ["o"]}, "missing field `observation_id`", id="neither: the first in member order"),
        pytest.param({"observation_id": [1], "sample_id": ["s"]},
                     "column `observation_id` has unsupported Arrow type `l`", id="integer identifier"),
        pytest.param({"observation_id": ["o"], "sample_id": pa.array([b"s"], pa.binary())},
                     "column `sample_id` has unsupported Arrow type `z`", id="binary"),
        pytest.param({"observation_id": ["o"], "sample_id": ["s"], "augmented": ["true"]},
                     "column `augmented` has unsupported Arrow type `u`; expected boolean (`b`)", id="text boolean"),
        pytest.param({"observation_id": ["o"], "sample_id": ["s"], "tags": pa.array([[1]], pa.list_(pa.int32()))},
                     "column `tags` has unsupported Arrow type `+l`", id="list of integers"),
        pytest.param({"observation_id": ["o"], "sample_id": ["s"], "tags": ["a"]},
                     "column `tags` has unsupported Arrow type `u`", id="tags as text"),
        pytest.param({"observation_id": ["o"], "sample_id": ["s"], "metadata": pa.array([{"a": 1}])},
                     "column `metadata` has unsupported Arrow type `+s`", id="metadata as struct"),
        pytest.param({"observation_id": ["o"], "sample_id": ["s"],
                      "augmentation": pa.array([{"transform_id": 5}])},
                     "column `augmentation.transform_id` has unsupported Arrow type `l`", id="struct member type"),
        pytest.param({"observation_id": pa.array(["o"]).dictionary_encode().cast(
                         pa.dictionary(pa.int32(), pa.binary())), "sample_id": ["s"]},
                     "column `observation_id` has unsupported Arrow type `i with dictionary z`",
                     id="dictionary of bytes"),
    ],
)
def test_column_faults_are_named_before_any_row(nd, columns, message):
    # Rows that break rules too (an empty identifier, a duplicate): the column
    # fault still wins, as it does over an empty table.
    n = len(next(iter(columns.values())))
    text = compat_error(nd, A.validate_sample_relation_table, pa.table(columns))
    assert text.startswith("serialization error: " + message)
    empty = pa.table(columns).slice(0, 0)
    assert compat_error(nd, A.sample_relation_table_json, empty) == text
    assert n == 1


def test_unknown_columns_are_ignored_and_null_columns_are_null(nd):
    t = pa.table({
        "observation_id": ["o1", "o2"], "sample_id": ["s", "s"], "extra": [1.5, 2.5],
        "group_id": pa.nulls(2), "augmented": pa.nulls(2), "tags": pa.nulls(2), "augmentation": pa.nulls(2),
    })
    A.validate_sample_relation_table(t)
    rows = json.loads(A.sample_relation_table_json(t))["rows"]
    assert [r["group_id"] for r in rows] == [None, None]
    assert all(r["augmented"] is False and "tags" not in r and "augmentation" not in r for r in rows)
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        A.validate_sample_relation_table(pa.table({"observation_id": pa.nulls(1), "sample_id": ["s"]}))
    assert str(info.value) == (
        "serialization error: invalid type: null, expected a string at row 0 column `observation_id`")


def test_empty_table_has_no_rows(nd):
    empty = pa.table({"observation_id": pa.array([], pa.string()), "sample_id": pa.array([], pa.string())})
    with pytest.raises(nd.NomvikDataContractError, match="sample relation table contains no rows$"):
        A.validate_sample_relation_table(empty)
    assert A.sample_relation_table_json(empty) == '{"rows":[]}'
    fold_set = json.dumps({"id": "fs", "sample_ids": ["s0"], "folds": [
        {"fold_id": "f0", "train_sample_ids": [], "validation_sample_ids": ["s0"]}]})
    assert outcome(A.validate_fold_set_against_sample_relations, fold_set, empty) == outcome(
        nd.validate_fold_set_against_sample_relations_json, fold_set, '{"rows":[]}')


# ---------------------------------------------------------------------------
# Row positions


@pytest.mark.parametrize(
    "row, message",
    [
        pytest.param({"observation_id": "a b"}, "invalid identifier `a b`: identifier contains unsupported "
                     "characters at row 4 column `observation_id`", id="identifier"),
        pytest.param({"sample_id": None, "group_id": "x y"}, "invalid type: null, expected a string at row 4 "
                     "column `sample_id`", id="first member in member order"),
        pytest.param({"repetition_id": "", "tags": [None]}, "invalid identifier ``: identifier is empty at row 4 "
                     "column `repetition_id`", id="identifiers before tags"),
        pytest.param({"metadata": "[1]", "tags": [None]}, "invalid type: sequence, expected a map at row 4 column "
                     "`metadata`", id="metadata before tags"),
        pytest.param({"metadata": "{\"a\":1,}"}, "trailing comma at row 4 column `metadata`", id="metadata syntax"),
        pytest.param({"tags": ["a", None]}, "invalid type: null, expected a string at row 4 column `tags`",
                     id="null tag"),
        pytest.param({"augmentation": {"transform_id": None, "metadata": "5"}},
                     "invalid type: null, expected a string at row 4 column `augmentation.transform_id`",
                     id="struct member"),
        pytest.param({"augmentation": {"transform_id": "t", "metadata": "5"}},
                     "invalid type: integer `5`, expected a map at row 4 column `augmentation.metadata`",
                     id="struct metadata"),
    ],
)
def test_reading_errors_name_the_row_across_batches_and_the_column(nd, row, message):
    good = {"observation_id": None, "sample_id": "s", "group_id": None, "repetition_id": None,
            "metadata": None, "tags": None, "augmentation": None}
    rows = [dict(good, observation_id=f"o{k}") for k in range(6)]
    rows[4].update(row)
    schema = pa.schema([
        ("observation_id", pa.string()), ("sample_id", pa.string()), ("group_id", pa.string()),
        ("repetition_id", pa.string()), ("metadata", pa.string()), ("tags", pa.list_(pa.string())),
        ("augmentation", pa.struct([("transform_id", pa.string()), ("metadata", pa.string())])),
    ])
    table = pa.Table.from_pylist(rows, schema)
    # Batches of 3, 0 and 3 rows: the row number counts across batches.
    batches = [table.slice(0, 3).to_batches()[0], pa.RecordBatch.from_pylist([], schema=schema),
               table.slice(3).to_batches()[0]]
    for fn in (A.validate_sample_relation_table, A.sample_relation_table_json, A.sample_relation_table_fingerprint):
        assert compat_error(nd, fn, pa.RecordBatchReader.from_batches(schema, batches)) == (
            "serialization error: " + message)
    # A caller that splits the table passes where its part starts.
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        _arrow.check_rows(table.slice(3), row_offset=1000)
    assert str(info.value) == "serialization error: " + message.replace("row 4 ", "row 1001 ")


# Metadata texts close to the plain objects that validation judges without
# building them: each must get the verdict of the full read, which converting
# the table to JSON does.
METADATA_TEXTS = [
    "{}", "{ }", '{"a":1}', '{ "a": 1, "b": "x y" }', '{"a":-0,"b":0.25,"c":true,"d":false,"e":null}',
    '{"":1}', '{"a":1,"a":"again"}', '{"a":123456789012345}', '{"a":1234567890123456789012}',
    '{"a":1.5e3}', '{"a":1E-2}', '{"a":01}', '{"a":1.}', '{"a":.5}', '{"a":-}', '{"a":+1}', '{"a":1e999}',
    '{"a":tru}', '{"a":true1}', '{"a":nul}', '{"a":nulls}', '{"a":"\\u00e9"}', '{"a":"\u00e9"}',
    '{"a":"\t"}', '{"a":"x\\"y"}', '{"a\\n":1}', '{"a":1,}', '{,}', '{"a"}', '{"a":}', '{"a" 1}',
    '{"a":1 "b":2}', '{"a":1}x', '{"a":1} ', ' {"a":1}', '{"a":1  }', '{"a"  :1}', '{\t"a":1}',
    '{"a":{"b":1}}', '{"a":[]}', "{", '{"a":1', '{"a"', '{"a":"x', "", "[]", "null",
    # Longer texts: faults past a key's or a value's eighth byte, and in the
    # text's last bytes.
    '{"abcdefgh":1}', '{"abcdefghijklmno":"abcdefghijklmnop"}', '{"a":"abcdefg\x7f"}', '{"a":"abcdefgh\x1f"}',
    '{"abcdefghijklmno\\":1}', '{"a":"abcdefghijk', '{"abcdefghijk"', '{"a":12345678', '{"a":12345678}}',
    '{"a":123456789012345.123456789012345}', '{"a":123456789012345.1234567890123456}', '{"a":1.234567}x',
    '{"a":1234567:}', '{"a":12345678a}', '{"a":1234567/}', '{"a":-12345678.}', '{"a":"x","b":123456789012}',
]


@pytest.mark.parametrize("text", METADATA_TEXTS)
def test_metadata_judged_as_the_full_read_judges_it(nd, text):
    table = pa.table({"observation_id": ["o1", "o2"], "sample_id": ["s", "s"], "metadata": ["{}", text]})
    (checked, checked_at), (read, read_at) = outcome(A.validate_sample_relation_table, table), outcome(
        A.sample_relation_table_json, table)
    if read[0] == "ok":
        assert checked == ("ok", None)
    else:
        assert (checked, checked_at) == (read, read_at) and read_at == ("1", "metadata")


# The conversion to JSON shares the quick judgement of plain objects with
# validation, so the reference here is the document reader itself, handed the
# text where a table document holds it.
@pytest.mark.parametrize("text", METADATA_TEXTS)
def test_metadata_accepted_as_the_document_reader_accepts_it(nd, text):
    document = ('{"rows":[{"observation_id":"o1","sample_id":"s","metadata":{}},'
                '{"observation_id":"o2","sample_id":"s","metadata":' + text + "}]}")
    table = pa.table({"observation_id": ["o1", "o2"], "sample_id": ["s", "s"], "metadata": ["{}", text]})
    read = outcome(nd.validate_sample_relation_table_json, document)[0][0]
    assert outcome(A.validate_sample_relation_table, table)[0][0] == read


# Metadata objects are copied into the written rows when they already are in
# the writer's form but for white space, and read and written again when not:
# keys out of order or repeated, numbers the writer writes otherwise, escapes,
# nesting. Either way the bytes must be those the JSON functions write.
WRITTEN_METADATA_TEXTS = METADATA_TEXTS + [
    '{"b":1,"a":2}', '{"A":1,"_":2,"a":3}', '{"a":1,"b":2,"a":3}', '{"a":1.50}', '{"a":1.0}', '{"a":0.1}',
    '{"a":-0.0}', '{"a":-12}', '{"a":0.30000000000000004}', '{"a":123456789012345.5}', '{"a":99999999999999999}',
    '{"a":"~ !"}', '{"\u00e9":1,"z":2}', '{"z":"\\/"}', '{"a":{}}', '{"b":[1,2],"a":{"d":1,"c":2}}',
]


def readable(text):
    try:
        return isinstance(json.loads(text), dict)
    except ValueError:
        return False


@pytest.mark.parametrize("member", ["metadata", "augmentation.metadata"])
@pytest.mark.parametrize("text", [t for t in WRITTEN_METADATA_TEXTS if readable(t)])
def test_metadata_written_as_the_json_functions_write_it(nd, text, member):
    import hashlib

    row_text, augmentation_text = (text, None) if member == "metadata" else (None, text)
    rows = [
        {**dict.fromkeys(IDS), "observation_id": "o1", "sample_id": "s", "augmented": None, "excluded": True,
         "metadata": row_text, "tags": None, "augmentation": None},
        {**dict.fromkeys(IDS), "observation_id": "o2", "sample_id": "s", "origin_id": "o1", "augmented": True,
         "excluded": None, "metadata": row_text, "tags": ["x\"y"],
         "augmentation": {"transform_id": "flip \u00e9", "params_fingerprint": HEX64, "metadata": augmentation_text}},
    ]
    table = plain_table(rows)
    document = json_document(rows)
    expected = outcome(nd.sample_relation_table_fingerprint_json, document)[0]
    assert outcome(A.sample_relation_table_fingerprint, table)[0] == expected
    (written, _) = outcome(A.sample_relation_table_json, table)
    if written[0] != "ok":
        # A text the reader refuses (a number out of range) fails both ways.
        assert written == expected
        return
    written = written[1]
    assert outcome(nd.sample_relation_table_fingerprint_json, written)[0] == expected
    if expected[0] == "ok":
        # The rows are in observation order: the written table is the text
        # the fingerprint digests.
        assert hashlib.sha256(written.encode()).hexdigest() == expected[1]


# The fingerprint writes most rows at a cursor, copying texts that need no
# escape in quotes, and hands a row to the json writer as soon as one text
# needs an escape. Each case puts such a text (or a near miss) in one of the
# rows of a table whose other rows take the cursor, with the rows out of
# observation order, and a table large enough to fill several pieces of the
# digest; the fingerprint must be the JSON function's.
ROW_TEXT_CASES = {
    "plain": ("t", "noise"),
    "quote": ('fl"ip', 'no"ise'),
    "backslash": ("fl\\ip", "a\\b"),
    "newline": ("fl\nip", "x\ny"),
    "control 0x01": ("fl\x01ip", "\x01"),
    "control 0x1f": ("\x1f", "x\x1f"),
    "delete 0x7f, copied": ("fl\x7fip", "\x7f"),
    "escape past 16 bytes": ("a" * 17 + '"', "b" * 31 + "\n" + "c"),
    "non-ASCII, copied": ("flip \u00e9", "\U0001f600 tag"),
    "empty tag": ("t", ""),
}


@pytest.mark.parametrize("case", ROW_TEXT_CASES)
def test_fingerprint_of_texts_with_and_without_escapes(nd, case):
    transform, tag = ROW_TEXT_CASES[case]
    n = 1200
    rows = []
    for k in range(n):
        # Observation ids in another order than the table's.
        obs = f"o{(k * 7919) % n}"
        augmented = k % 3 == 2
        rows.append({**dict.fromkeys(IDS), "observation_id": obs, "sample_id": f"s{k // 2}",
                     "group_id": f"g{k // 8}", "origin_id": rows[-1]["observation_id"] if augmented else None,
                     "augmented": augmented, "excluded": k % 5 == 0,
                     "metadata": '{"batch":%d,"pad":"%s"}' % (k, "p" * 200),
                     "tags": ([tag, "n"] if k % 2 else [tag]) if augmented else ([] if k % 4 == 0 else None),
                     "augmentation": {"transform_id": transform,
                                      "params_fingerprint": HEX64 if k % 2 else None,
                                      "metadata": '{"s":%d}' % k if k % 4 else "{}"} if augmented else None})
    table = plain_table(rows)
    expected = outcome(nd.sample_relation_table_fingerprint_json, json_document(rows))[0]
    assert expected[0] == "ok"
    assert outcome(A.sample_relation_table_fingerprint, table)[0] == expected


# ---------------------------------------------------------------------------
# Whole columns judged at once: validation first judges a column's buffers in
# one sweep and reads row by row only what that sweep cannot vouch for. Each
# table below hides a fault (or a harmless oddity) where such a sweep could
# misjudge it; validation must agree with the row-by-row reading.


def row_by_row_outcome(nd, table):
    """The outcome of reading the table row by row (its conversion to JSON)
    and validating the document."""
    try:
        text = A.sample_relation_table_json(table)
    except nd.NomvikDataError as e:
        return type(e).__name__, str(e)
    try:
        nd.validate_sample_relation_table_json(text)
    except nd.NomvikDataError as e:
        return type(e).__name__, str(e)
    return "ok", None


def swept_outcome(table):
    try:
        A.validate_sample_relation_table(table)
    except Exception as e:
        return type(e).__name__, str(e)
    return "ok", None


def ids_with(value, at=5, n=8, prefix="o"):
    values = [f"{prefix}{k}" for k in range(n)]
    values[at] = value
    return values


def null_slot_over(values, null_at, arrow_type=pa.string()):
    """A string array whose slot `null_at` is null but still spans its bytes."""
    dense = pa.array(values, arrow_type)
    validity = pa.array([k != null_at for k in range(len(values))]).buffers()[1]
    return pa.Array.from_buffers(arrow_type, len(values), [validity] + dense.buffers()[1:], null_count=1)


def raw_strings(values):
    """A string array over the given bytes, unchecked (a producer may hand
    over anything)."""
    offsets = [0]
    for v in values:
        offsets.append(offsets[-1] + len(v))
    return pa.Array.from_buffers(pa.string(), len(values), [None, pa.array(offsets, pa.int32()).buffers()[1],
                                                             pa.py_buffer(b"".join(values))])


def strings_over_offsets(offsets, arrow_type=pa.string(), offset=0, length=None, validity=None):
    """A string array over eight two-byte identifiers with the given offsets,
    unchecked, from slot `offset` on."""
    length = len(offsets) - 1 - offset if length is None else length
    width = pa.int32() if arrow_type == pa.string() else pa.int64()
    mask = None if validity is None else pa.array(validity).buffers()[1]
    return pa.Array.from_buffers(arrow_type, length, [mask, pa.array(offsets, width).buffers()[1],
                                                      pa.py_buffer(b"o0o1o2o3o4o5o6o7")], offset=offset)


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string()], ids=["32-bit", "64-bit"])
@pytest.mark.parametrize(
    "offsets, offset, length, validity, fault",
    [
        pytest.param([0, 2, 4, 6, 8], 0, None, None, False, id="rising"),
        pytest.param([0, 2, 1, 6, 8], 0, None, None, True, id="falls at the second"),
        pytest.param([0, 2, 4, 6, 5], 0, None, None, True, id="falls at the end"),
        pytest.param([0, 2, 4, 6, 8, 10, 12, 14, 16, 15], 0, None, None, True, id="falls past a block of eight"),
        pytest.param([0, 2, 4, 6, 8, 10, 9, 14, 16], 1, 7, None, True, id="falls inside a later step of four"),
        pytest.param([0, 2, 4, 6, 8, 10, 12, 14, 16], 1, 7, None, False, id="rising from a slot in"),
        pytest.param([0, 2, 1, 4, 6, 8], 2, 3, None, False, id="falls before the bound range"),
        pytest.param([0, 2, 4, 6, 8, 7], 0, 4, None, False, id="falls after the bound range"),
        pytest.param([0, 2, 2, 4, 6], 0, None, [True, False, True, True], False, id="flat under a null"),
    ],
)
def test_string_offsets_that_fall_are_refused(nd, arrow_type, offsets, offset, length, validity, fault):
    # Only the offsets of the rows read are judged; a fall anywhere among
    # them is a malformed array, whatever the rows would say.
    column = strings_over_offsets(offsets, arrow_type, offset, length, validity)
    table = pa.table({"observation_id": [f"o{k}" for k in range(len(column))], "sample_id": ["s"] * len(column),
                      "source_id": column})
    if fault:
        assert compat_error(nd, A.validate_sample_relation_table, table) == (
            "serialization error: malformed Arrow array in column `source_id`: "
            "string offsets are negative or decreasing")
    else:
        A.validate_sample_relation_table(table)


def tags_over(items, null_at=None):
    """One tag per row; the list at `null_at` null (its item still there)."""
    n = len(items)
    mask = None if null_at is None else pa.array([k == null_at for k in range(n)])
    return pa.ListArray.from_arrays(pa.array(range(n + 1), pa.int32()), items, mask=mask)


def base_columns(n=8):
    return {"observation_id": ids_with("o5", n=n), "sample_id": [f"s{k // 2}" for k in range(n)]}


# Bytes on either side of the identifier ranges, and at both sides of a
# sixteen-byte block of the column's text.
NEAR_BYTES = ["@", "[", "`", "{", "/", ":", ",", "^", "\x7f", " ", "\u00e9", "\x00"]


@pytest.mark.parametrize("column", ["observation_id", "sample_id", "source_id", "group_id"])
@pytest.mark.parametrize("byte", NEAR_BYTES)
@pytest.mark.parametrize("pad", [0, 13, 14, 15, 16])
def test_a_bad_byte_anywhere_in_an_identifier_column_is_found(nd, column, byte, pad):
    columns = base_columns()
    columns.setdefault(column, ids_with("x", prefix="x"))
    columns[column] = list(columns[column])
    columns[column][5] = "a" * pad + byte
    table = pa.table(columns)
    got = swept_outcome(table)
    assert got == row_by_row_outcome(nd, table) and got[0] != "ok"


def sweep_cases():
    hex64 = HEX64
    ok_aug = {"transform_id": "t", "params_fingerprint": None, "metadata": None}
    struct = pa.struct([("transform_id", pa.string()), ("params_fingerprint", pa.string()),
                        ("metadata", pa.string())])

    def augmented(aug):
        return {**base_columns(), "origin_id": [None, "o0"] + [None] * 6,
                "augmented": [False, True] + [False] * 6,
                "augmentation": pa.array([None, aug] + [None] * 6, struct)}

    bad_dictionary = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, 1, 0, 1, 0, 1], pa.int8()),
                                                    pa.array(["g1", "g2", "bad one"]))
    used_bad = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, 1, 0, 2, 0, 1], pa.int8()),
                                              pa.array(["g1", "g2", "bad one"]))
    return {
        "null slot over bad bytes, optional column": {**base_columns(), "group_id": null_slot_over(
            ids_with("a b", prefix="g"), 5)},
        "null slot over good bytes, required column": {"observation_id": null_slot_over(ids_with("o5"), 5),
                                                       "sample_id": base_columns()["sample_id"]},
        "null slot in a large string column": {**base_columns(), "source_id": null_slot_over(
            ids_with("a/b", prefix="v"), 5, pa.large_string())},
        "unused bad dictionary entry": {**base_columns(), "group_id": bad_dictionary},
        "used bad dictionary entry": {**base_columns(), "group_id": used_bad},
        "dictionary with a null entry, required": {
            "observation_id": pa.DictionaryArray.from_arrays(pa.array(list(range(8)), pa.int8()),
                                                             pa.array(ids_with(None))),
            "sample_id": base_columns()["sample_id"]},
        "identifier of 128 bytes": {**base_columns(), "source_id": ids_with("v" * 128)},
        "identifier of 129 bytes": {**base_columns(), "source_id": ids_with("v" * 129)},
        "empty identifier": {**base_columns(), "group_id": ids_with("", prefix="g")},
        "empty identifier as a view": {**base_columns(), "group_id": pa.array(ids_with("", prefix="g"),
                                                                               pa.string_view())},
        "long bad view": {**base_columns(), "group_id": pa.array(ids_with("g" * 20 + "!", prefix="g"),
                                                                  pa.string_view())},
        "transform id of spaces": augmented({**ok_aug, "transform_id": "   "}),
        "transform id with a tab": augmented({**ok_aug, "transform_id": "a\tb"}),
        "transform id not ASCII": augmented({**ok_aug, "transform_id": "\u00e9"}),
        "augmentation metadata key of spaces": augmented({**ok_aug, "metadata": '{"  ":1}'}),
        "augmentation metadata key with a space": augmented({**ok_aug, "metadata": '{" a":1}'}),
        "digest of 64 digits": augmented({**ok_aug, "params_fingerprint": hex64.upper()}),
        "digest of 65 digits": augmented({**ok_aug, "params_fingerprint": hex64 + "0"}),
        "augmentation on a row that is not augmented": {**augmented(ok_aug), "augmented": [False] * 8,
                                                        "origin_id": [None] * 8},
        "tags not ASCII": {**base_columns(), "tags": [["\u00e9t\u00e9"]] * 8},
        "null tag item": {**base_columns(), "tags": [["a"]] * 7 + [["b", None]]},
        "tag not UTF-8": {**base_columns(), "tags": tags_over(raw_strings([b"a"] * 7 + [b"\xff"]))},
        "tag not UTF-8 under a null list": {**base_columns(), "tags": tags_over(
            raw_strings([b"a"] * 7 + [b"\xc3"]), null_at=7)},
        "identifier not UTF-8": {**base_columns(), "group_id": raw_strings([b"g"] * 7 + [b"\xe9"])},
    }


SWEEP_CASES = sweep_cases()


@pytest.mark.parametrize("columns", SWEEP_CASES.values(), ids=SWEEP_CASES.keys())
def test_whole_column_judgement_agrees_with_reading_row_by_row(nd, columns):
    table = pa.table(columns)
    assert swept_outcome(table) == row_by_row_outcome(nd, table)
    # The same rows split so that the faults sit at a batch's edges and in a
    # slice that starts inside the buffers.
    for cut in (1, 5, 6):
        reader = pa.RecordBatchReader.from_batches(table.schema, table.slice(0, cut).to_batches()
                                                   + table.slice(cut).to_batches())
        assert swept_outcome(reader) == swept_outcome(table)
    sliced = table.slice(6)
    assert swept_outcome(sliced) == row_by_row_outcome(nd, sliced)


# An augmentation's transform id and digest are judged several bytes at a
# time: a transform id surely not blank when it is printable ASCII other than
# all spaces, a digest when it is hexadecimal digits. A byte just outside
# either range, at each side of an eight- or sixteen-byte block, among
# letters or among spaces (a transform id of spaces and one control byte is
# blank), must get the verdict of the row-by-row reading.
AUGMENTATION_BYTES = ["\t", "\n", "\x1f", "\x7f", "\x80", "\u00a0", "\u00e9", "/", ":", "@", "G", "`", "g", "0",
                      "F", "f", " ", "~"]


@pytest.mark.parametrize("byte", AUGMENTATION_BYTES)
@pytest.mark.parametrize("field, fill, length, at", [
    ("transform_id", "x", 1, 0), ("transform_id", "x", 8, 7), ("transform_id", "x", 9, 0),
    ("transform_id", "x", 17, 16), ("transform_id", " ", 1, 0), ("transform_id", " ", 8, 0),
    ("transform_id", " ", 8, 7), ("transform_id", " ", 9, 8), ("transform_id", " ", 16, 15),
    ("transform_id", " ", 17, 16), ("transform_id", " ", 23, 11),
    ("params_fingerprint", HEX64, 64, 0), ("params_fingerprint", HEX64, 64, 15),
    ("params_fingerprint", HEX64, 64, 16), ("params_fingerprint", HEX64, 64, 47),
    ("params_fingerprint", HEX64, 64, 63),
])
def test_a_byte_anywhere_in_an_augmentation_is_judged_as_read(nd, field, fill, length, at, byte):
    value = list((fill * length)[:length])
    value[at] = byte
    aug = {"transform_id": "t", "params_fingerprint": None, field: "".join(value)}
    struct = pa.struct([("transform_id", pa.string()), ("params_fingerprint", pa.string())])
    table = pa.table({**base_columns(), "origin_id": [None, "o0"] + [None] * 6,
                      "augmented": [False, True] + [False] * 6,
                      "augmentation": pa.array([None, aug] + [None] * 6, struct)})
    assert swept_outcome(table) == row_by_row_outcome(nd, table)


# Where an augmentation's origin sits decides how the fold check finds its
# row: just before it, elsewhere in the table, or just before it but in the
# batch before. Each fold set leaks (or not) through exactly that origin.
ORIGIN_PLACES = {
    "the row before": (["o0", "o1", "o2", "o3"], [None, "o0", None, None], 2),
    "a later row": (["o0", "o1", "o2", "o3"], [None, "o3", None, None], 2),
    "the row before, in the batch before": (["o0", "o1", "o2", "o3"], [None, None, "o1", None], 2),
    "several, the second leaking first": (["o0", "o1", "o2", "o3"], [None, "o2", "o0", None], 1),
}


@pytest.mark.parametrize("observations, origins, cut", ORIGIN_PLACES.values(), ids=ORIGIN_PLACES.keys())
@pytest.mark.parametrize("validation", [["s1"], ["s0"], ["s2"], ["s3"], ["s1", "s2"]])
def test_fold_check_finds_each_origin_wherever_it_sits(nd, observations, origins, cut, validation):
    rows = {"observation_id": observations, "sample_id": ["s0", "s1", "s2", "s3"], "origin_id": origins,
            "augmented": [o is not None for o in origins]}
    table = pa.table(rows)
    samples = ["s0", "s1", "s2", "s3"]
    rest = [s for s in samples if s not in validation]
    fold_set = json.dumps({"id": "fs", "sample_ids": samples, "folds": [
        {"fold_id": "f", "train_sample_ids": rest, "validation_sample_ids": validation},
        {"fold_id": "g", "train_sample_ids": validation, "validation_sample_ids": rest}]})
    doc = json.dumps({"rows": [dict(zip(rows, values)) for values in zip(*rows.values())]})
    want = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, doc)
    reader = pa.RecordBatchReader.from_batches(table.schema, table.slice(0, cut).to_batches()
                                               + table.slice(cut).to_batches())
    assert want[0][0] in ("ok", "NomvikDataContractError")
    for data in (table, reader):
        assert outcome(A.validate_fold_set_against_sample_relations, fold_set, data) == want


# The fold check reads each row's sample and group in blocks of rows that
# straddle batches: a fault of the fold set against the table must be found
# at the row that carries it, wherever the blocks and batches are cut. The
# rows: two per sample, eight per group, the group left null on a few rows
# of whole samples. Each case changes the fold set only.
def _fold_rows(n=600):
    return [{"observation_id": f"o{k}", "sample_id": f"s{k // 2}",
             "group_id": None if k // 2 % 37 == 5 else f"g{k // 8}"} for k in range(n)]


def _fold_set(rows, drop=None, groups=None, leak=None):
    samples = sorted({r["sample_id"] for r in rows}, key=lambda s: int(s[1:]))
    side = {s: (int(s[1:]) // 4) % 3 for s in samples}  # whole groups per fold
    if leak is not None:
        side[leak] = (side[leak] + 1) % 3
    listed = [s for s in samples if s != drop]
    fs = {"id": "fs", "sample_ids": listed, "folds": [
        {"fold_id": f"f{f}", "train_sample_ids": [s for s in listed if side[s] != f],
         "validation_sample_ids": [s for s in listed if side[s] == f]} for f in range(3)]}
    if groups is not None:
        fs["sample_groups"] = groups
    return json.dumps(fs)


FOLD_BLOCK_CASES = {
    "valid": {},
    "sample of the first row missing": {"drop": "s0"},
    "sample of a row just past a block missing": {"drop": "s128"},
    "sample of the last row missing": {"drop": "s299"},
    "agreeing group of a sample across a block's end": {"groups": {"s127": "g31", "s128": "g32"}},
    "group conflicting past a block's end": {"groups": {"s128": "g0"}},
    "group conflicting at the last row": {"groups": {"s299": "g0"}},
    "group given for a sample whose rows have none": {"groups": {"s5": "g1"}},
    "group leaking just past a block": {"leak": "s129"},
    "group leaking at the last row": {"leak": "s298"},
}
FOLD_BLOCK_CUTS = {
    "one batch": [],
    "cut at a block's end": [256],
    "cut one row either side of blocks": [255, 257, 511, 513],
    "single rows and an empty batch": [1, 2, 2, 3, 254, 255, 256, 599],
}


@pytest.mark.parametrize("case", FOLD_BLOCK_CASES.values(), ids=FOLD_BLOCK_CASES.keys())
@pytest.mark.parametrize("cuts", FOLD_BLOCK_CUTS.values(), ids=FOLD_BLOCK_CUTS.keys())
@pytest.mark.parametrize("group_kind", ["string", "dictionary", "string_view"])
def test_fold_check_reads_blocks_of_rows_across_batches(nd, case, cuts, group_kind):
    rows = _fold_rows()
    fold_set = _fold_set(rows, **case)
    doc = json.dumps({"rows": rows})
    want = outcome(nd.validate_fold_set_against_sample_relations_json, fold_set, doc)
    table = pa.table({"observation_id": [r["observation_id"] for r in rows],
                      "sample_id": string_array([r["sample_id"] for r in rows], "large_string"),
                      "group_id": string_array([r["group_id"] for r in rows], group_kind)})
    bounds = [0] + cuts + [len(rows)]
    batches = [b for lo, hi in zip(bounds, bounds[1:]) for b in table.slice(lo, hi - lo).to_batches()]
    batches.insert(1, pa.RecordBatch.from_pylist([], schema=table.schema))
    reader = pa.RecordBatchReader.from_batches(table.schema, batches)
    assert outcome(A.validate_fold_set_against_sample_relations, fold_set, reader) == want


def test_row_alone_rules_for_parts_of_a_table(nd):
    t = pa.table({"observation_id": ["o1", "o1", "o3"], "sample_id": ["s", "s", "s"],
                  "origin_id": [None, None, "o3"], "augmented": [False, False, True]})
    # The duplicate is a rule across rows: left to the caller.
    with pytest.raises(nd.NomvikDataContractError, match="observation `o3` cannot be its own origin$"):
        _arrow.check_rows(t)
    _arrow.check_rows(t.slice(0, 2))
    with pytest.raises(OverflowError):
        _arrow.check_rows(t, row_offset=-1)


def test_canonical_rows_give_the_fingerprint(nd):
    import hashlib

    # Metadata with a line break in a string and a row-like object nested
    # after a comma: neither may look like a boundary between rows.
    t = pa.table({"observation_id": ["o2", "o1", "o3"], "sample_id": ["a", "b", "c"], "tags": [["z", "y"], None, []],
                  "metadata": ['{"a":"x\\ny",\n"c":1}', None, '{"b":[1,{"observation_id":"q"}]}']})
    ordered = t.sort_by("observation_id")
    text = _arrow.ROWS_PREFIX + _arrow.rows_json(ordered) + _arrow.ROWS_SUFFIX
    assert hashlib.sha256(text.encode()).hexdigest() == A.sample_relation_table_fingerprint(t)
    pieces = [_arrow.rows_json(ordered.slice(k, 1)) for k in range(3)]
    assert _arrow.ROW_SEPARATOR.join(pieces) == _arrow.rows_json(ordered)
    assert _arrow.row_lines(ordered).split(_arrow.ROW_LINE_BREAK) == pieces
    assert _arrow.rows_json(t.slice(0, 0)) == "" and _arrow.row_lines(t.slice(0, 0)) == ""


def test_arguments(nd):
    with pytest.raises(TypeError, match="'int' object does not offer the Arrow PyCapsule interface"):
        A.validate_sample_relation_table(5)
    with pytest.raises(TypeError):
        A.validate_fold_set_against_sample_relations(5, pa.table({"observation_id": ["o"], "sample_id": ["s"]}))
    assert A.validate_sample_relation_table.__module__ == "nomvik_data.arrow"
    # The exceptions are _nomvik_data's own classes.
    with pytest.raises(nd.NomvikDataError):
        A.validate_sample_relation_table(pa.table({"x": [1]}))
    # A producer of one record batch offers only __arrow_c_array__.
    batch = pa.record_batch({"observation_id": ["o", "o"], "sample_id": ["s", "s"]})

    class OneBatch:
        def __arrow_c_array__(self, requested_schema=None):
            return batch.__arrow_c_array__()

    with pytest.raises(nd.NomvikDataContractError, match="duplicate observation id `o`$"):
        A.validate_sample_relation_table(OneBatch())


# ---------------------------------------------------------------------------
# Every struct a producer hands over is released exactly once, on every path.
# The producer below hands out pyarrow's own exports with their release
# callbacks wrapped, so each call is recorded.

import ctypes  # noqa: E402


class _Schema(ctypes.Structure):
    _fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
                ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.c_void_p),
                ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


class _Array(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.c_void_p),
                ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p),
                ("private_data", ctypes.c_void_p)]


class _Stream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p), ("get_last_error", ctypes.c_void_p),
                ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Schema))
_RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Array))
_GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream), ctypes.POINTER(_Schema))
_GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream), ctypes.POINTER(_Array))
_GET_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(_Stream))
_RELEASE_STREAM = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Stream))
_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class RecordingProducer:
    """A stream of the table's batches whose every release is counted;
    `fail_at` makes the stream fail when asked for that batch."""

    def __init__(self, batches, schema, fail_at=None, capsule_name=b"arrow_array_stream"):
        self.batches, self.schema, self.fail_at = list(batches), schema, fail_at
        self.capsule_name = ctypes.create_string_buffer(capsule_name)
        self.error_text = ctypes.create_string_buffer(b"the producer gave up")
        self.exported = []   # private_data of every struct handed out
        self.released = []   # private_data of every struct released, stream as "stream"
        self.originals = {}
        self.next = 0
        self.callbacks = (_GET_SCHEMA(self._get_schema), _GET_NEXT(self._get_next), _GET_ERROR(self._error),
                          _RELEASE_STREAM(self._release_stream), _RELEASE_ARRAY(self._release_array),
                          _RELEASE_SCHEMA(self._release_schema), _DESTRUCTOR(self._destroy))
        self.stream = _Stream(*[ctypes.cast(c, ctypes.c_void_p) for c in self.callbacks[:4]], None)

    def _wrap(self, struct, release):
        self.originals[struct.private_data] = struct.release
        self.exported.append(struct.private_data)
        struct.release = ctypes.cast(release, ctypes.c_void_p)

    def _get_schema(self, stream, out):
        self.schema._export_to_c(ctypes.addressof(out.contents))
        self._wrap(out.contents, self.callbacks[5])
        return 0

    def _get_next(self, stream, out):
        if self.next == self.fail_at:
            return 5
        if self.next == len(self.batches):
            out.contents.release = None
            return 0
        self.batches[self.next]._export_to_c(ctypes.addressof(out.contents))
        self.next += 1
        self._wrap(out.contents, self.callbacks[4])
        return 0

    def _error(self, stream):
        return ctypes.addressof(self.error_text)

    def _release(self, struct, kind):
        self.released.append(struct.private_data)
        original = self.originals[struct.private_data]
        struct.release = original
        kind(original)(ctypes.pointer(struct))

    def _release_array(self, ptr):
        self._release(ptr.contents, _RELEASE_ARRAY)

    def _release_schema(self, ptr):
        self._release(ptr.contents, _RELEASE_SCHEMA)

    def _release_stream(self, ptr):
        self.released.append("stream")
        ptr.contents.release = None

    def _destroy(self, capsule):
        # What a producer's capsule destructor does: release a stream nobody
        # took over.
        if self.stream.release:
            _RELEASE_STREAM(self.stream.release)(ctypes.pointer(self.stream))

    def __arrow_c_stream__(self, requested_schema=None):
        return _capsule_new(ctypes.addressof(self.stream), ctypes.cast(self.capsule_name, ctypes.c_char_p),
                            ctypes.cast(self.callbacks[6], ctypes.c_void_p))

    def all_released_once(self):
        return sorted(map(str, self.released)) == sorted(map(str, self.exported + ["stream"]))


def _batches(rows):
    table = pa.Table.from_pylist(rows)
    return [b for k in range(0, len(rows), 2) for b in table.slice(k, 2).to_batches()], table.schema


GOOD = [{"observation_id": f"o{k}", "sample_id": f"s{k}"} for k in range(5)]


@pytest.mark.parametrize(
    "rows, fail_at, call, raised",
    [
        pytest.param(GOOD, None, A.validate_sample_relation_table, None, id="valid"),
        pytest.param(GOOD, None, A.sample_relation_table_json, None, id="json"),
        pytest.param(GOOD + [GOOD[0]], None, A.sample_relation_table_fingerprint, "NomvikDataContractError",
                     id="rule fault"),
        pytest.param(GOOD[:3] + [{"observation_id": "a b", "sample_id": "s"}], None,
                     A.validate_sample_relation_table, "NomvikDataCompatibilityError", id="reading fault"),
        pytest.param([{"observation_id": "o", "sample": "s"}], None, A.validate_sample_relation_table,
                     "NomvikDataCompatibilityError", id="missing column"),
        pytest.param(GOOD, 2, A.validate_sample_relation_table, "NomvikDataCompatibilityError",
                     id="stream fails midway"),
        pytest.param(GOOD, 0, A.validate_sample_relation_table, "NomvikDataCompatibilityError",
                     id="stream fails at once"),
        pytest.param(GOOD, None, lambda d: A.validate_fold_set_against_sample_relations("{", d),
                     "NomvikDataCompatibilityError", id="fold set fault"),
    ],
)
def test_every_struct_is_released_once(nd, rows, fail_at, call, raised):
    batches, schema = _batches(rows)
    producer = RecordingProducer(batches, schema, fail_at=fail_at)
    try:
        call(producer)
        assert raised is None
    except nd.NomvikDataError as e:
        assert type(e).__name__ == raised
        if fail_at is not None:
            assert "the producer gave up" in str(e)
    assert producer.all_released_once(), (producer.exported, producer.released)
    assert producer.exported


def test_a_capsule_not_taken_over_is_left_to_its_destructor(nd):
    batches, schema = _batches(GOOD)
    producer = RecordingProducer(batches, schema, capsule_name=b"something_else")
    with pytest.raises(TypeError, match="did not return a PyCapsule named 'arrow_array_stream'"):
        A.validate_sample_relation_table(producer)
    import gc

    gc.collect()
    assert producer.released == ["stream"]
