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
