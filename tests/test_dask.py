"""The Dask functions on a real two-worker cluster give the single-machine
outcome: the same exception (class, code, message, context) or fingerprint as
the library's Arrow functions on the whole table, and as its JSON functions
on the same rows written as one document, for
random tables cut into random partitions (empty ones included), valid and
broken one rule at a time anywhere in the table."""

import json
import random
import re

import pytest

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pq = pytest.importorskip("pyarrow.parquet")

import _nomvik_data as core  # noqa: E402
from nomvik_data import arrow as nda  # noqa: E402
from nomvik_data import dask as ndd  # noqa: E402

AUGMENTATION_TYPE = pd.ArrowDtype(pa.struct([("transform_id", pa.string()), ("params_fingerprint", pa.string()),
                                              ("metadata", pa.string())]))
TAGS_TYPE = pd.ArrowDtype(pa.list_(pa.string()))
STRING_COLUMNS = ("observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


# ---------------------------------------------------------------------------
# Tables: rows as plain dicts, the JSON document the library reads, and the
# same rows as a partitioned Dask frame.


def row_json(row):
    """One row as a JSON object; metadata texts go in as they stand, as the
    library would read them from a document."""
    parts = []
    for name in STRING_COLUMNS + ("augmented", "excluded"):
        if name in row and (row[name] is not None or name in ("observation_id", "sample_id")):
            parts.append(f"{json.dumps(name)}:{json.dumps(row[name])}")
    if row.get("metadata") is not None:
        parts.append(f'"metadata":{row["metadata"]}')
    if row.get("tags") is not None:
        parts.append(f'"tags":{json.dumps(row["tags"])}')
    aug = row.get("augmentation")
    if aug is not None:
        inner = [f'"transform_id":{json.dumps(aug["transform_id"])}']
        if aug.get("params_fingerprint") is not None:
            inner.append(f'"params_fingerprint":{json.dumps(aug["params_fingerprint"])}')
        if aug.get("metadata") is not None:
            inner.append(f'"metadata":{aug["metadata"]}')
        parts.append('"augmentation":{' + ",".join(inner) + "}")
    return "{" + ",".join(parts) + "}"


def document(rows):
    return '{"rows":[' + ",".join(row_json(r) for r in rows) + "]}"


def frame(rows):
    cols = {}
    for name in STRING_COLUMNS:
        cols[name] = pd.array([r.get(name) for r in rows], dtype=pd.StringDtype())
    for name in ("augmented", "excluded"):
        cols[name] = pd.array([r.get(name) for r in rows], dtype="boolean")
    cols["metadata"] = pd.array([r.get("metadata") for r in rows], dtype=pd.StringDtype())
    cols["tags"] = pd.array([r.get("tags") for r in rows], dtype=TAGS_TYPE)
    aug = [None if r.get("augmentation") is None else
           {"transform_id": None, "params_fingerprint": None, "metadata": None, **r["augmentation"]} for r in rows]
    cols["augmentation"] = pd.array(aug, dtype=AUGMENTATION_TYPE)
    cols["unrelated"] = pd.array([1.5] * len(rows), dtype="float64")
    return pd.DataFrame(cols)


def identity(part):
    return part


def partitioned(pdf, rng):
    """The frame cut at random places into 1 to 5 partitions, some empty."""
    cuts = sorted(rng.randint(0, len(pdf)) for _ in range(rng.randint(0, 4)))
    bounds = [0] + cuts + [len(pdf)]
    parts = [pdf.iloc[a:b].reset_index(drop=True) for a, b in zip(bounds, bounds[1:])]
    return dd.from_map(identity, parts, meta=pdf.iloc[:0])


# ---------------------------------------------------------------------------
# Random tables and one-rule breaks


def valid_rows(rng, n):
    samples = [f"s{j}" for j in range(max(1, n // 2 + 1))]
    group_of = {s: rng.choice([None, "g1", "g2", "g3"]) for s in samples}
    obs = [f"o{k}" for k in range(n)]
    rng.shuffle(obs)
    rows = []
    for k in range(n):
        s = rng.choice(samples)
        r = {"observation_id": obs[k], "sample_id": s}
        if group_of[s] and rng.random() < 0.7:
            r["group_id"] = group_of[s]
        if rng.random() < 0.3:
            r["source_id"] = rng.choice(["nir", "vis"])
        if rng.random() < 0.2:
            r["repetition_id"] = "r1"
        if rng.random() < 0.3:
            r["metadata"] = rng.choice(['{"w":0.5,"b":[1,2]}', '{}', '{"z":{"y":null},"a":"x"}'])
        if rng.random() < 0.2:
            r["tags"] = rng.choice([["noise"], ["b", "a"], []])
        if rng.random() < 0.1:
            r["excluded"] = True
        if k > 0 and rng.random() < 0.3:
            r["augmented"] = True
            r["origin_id"] = rng.choice([o for o in obs if o != obs[k]])
            if rng.random() < 0.5:
                r["augmentation"] = {"transform_id": "flip",
                                     "params_fingerprint": rng.choice([None, "ab" * 32, "AB" * 32]),
                                     "metadata": rng.choice([None, '{"p":1}'])}
        rows.append(r)
    return rows


def other_than(rows, k, rng):
    return rng.choice([j for j in range(len(rows)) if j != k])


# Each break changes row k (and only it) so that it fails one rule.
def dup(rows, k, rng):
    rows[k]["observation_id"] = rows[other_than(rows, k, rng)]["observation_id"]


def conflict(rows, k, rng):
    j = other_than(rows, k, rng)
    rows[j]["group_id"] = rows[j].get("group_id") or "g1"
    rows[k]["sample_id"] = rows[j]["sample_id"]
    rows[k]["group_id"] = rows[j]["group_id"] + "x"


def augmented_without_origin(rows, k, rng):
    rows[k]["augmented"] = True
    rows[k].pop("origin_id", None)


def origin_without_augmented(rows, k, rng):
    rows[k]["origin_id"] = rows[other_than(rows, k, rng)]["observation_id"]
    rows[k]["augmented"] = rng.choice([False, None])


def misplaced_augmentation(rows, k, rng):
    rows[k].pop("origin_id", None)
    rows[k]["augmented"] = False
    rows[k]["augmentation"] = {"transform_id": "flip"}


def bad_augmentation(rows, k, rng):
    rows[k]["augmentation"] = rng.choice([{"transform_id": " "}, {"transform_id": "t", "params_fingerprint": "abc"},
                                          {"transform_id": "t", "metadata": '{" ":1}'}])


def self_origin(rows, k, rng):
    rows[k]["augmented"] = True
    rows[k]["origin_id"] = rows[k]["observation_id"]


def dangling(rows, k, rng):
    rows[k]["augmented"] = True
    rows[k]["origin_id"] = rng.choice(["zz", "a0", "s0"])


RULE_BREAKS = [dup, conflict, augmented_without_origin, origin_without_augmented, misplaced_augmentation,
               bad_augmentation, self_origin, dangling]

# Reading faults: (member the reader stops at, how the row is changed).
READING_BREAKS = [
    ("observation_id", lambda r: r.update(observation_id="a b")),
    ("observation_id", lambda r: r.update(observation_id=None)),
    ("sample_id", lambda r: r.update(sample_id="")),
    ("sample_id", lambda r: r.update(sample_id=None)),
    ("group_id", lambda r: r.update(group_id="x" * 129)),
    ("origin_id", lambda r: r.update(origin_id="é", augmented=True)),
    ("repetition_id", lambda r: r.update(repetition_id="r/1")),
    ("metadata", lambda r: r.update(metadata="[1]")),
    ("tags", lambda r: r.update(tags=["a", None])),
    ("augmentation.transform_id", lambda r: r.update(augmentation={"transform_id": None})),
    ("augmentation.metadata", lambda r: r.update(augmentation={"transform_id": "t", "metadata": "7"})),
]


# ---------------------------------------------------------------------------
# Outcomes

POSITION = re.compile(r" at (line \d+ column \d+|row \d+ column `[^`]*`)")


def outcome(fn):
    try:
        return ("ok", fn())
    except core.NomvikDataError as e:
        return (type(e), e.code, e.category, e.severity, e.remediation_hint, str(e), e.context, e.context_json,
                e.descriptor_json)


def without_position(result):
    return tuple(POSITION.sub(" @", x) if isinstance(x, str) else
                 {k: POSITION.sub(" @", v) for k, v in x.items()} if isinstance(x, dict) else x for x in result)


def fold_set_for(rows, rng):
    samples = sorted({r["sample_id"] for r in rows if isinstance(r.get("sample_id"), str)}) or ["s0"]
    nfolds = rng.randint(1, 3)
    folds = [{"fold_id": f"f{i}", "train_sample_ids": [], "validation_sample_ids": []} for i in range(nfolds)]
    for s in samples:
        k = rng.randrange(nfolds)
        folds[k]["validation_sample_ids"].append(s)
        for j in range(nfolds):
            if j != k and rng.random() < 0.8:
                folds[j]["train_sample_ids"].append(s)
    folds = [f for f in folds if f["validation_sample_ids"]]
    fs = {"id": "fs", "sample_ids": samples, "folds": folds}
    change = rng.random()
    if change < 0.1:
        fs["sample_ids"] = samples + ["extra"]
        folds[0]["validation_sample_ids"].append("extra")
    elif change < 0.2 and len(samples) > 1:
        gone = samples[-1]
        fs["sample_ids"] = samples[:-1]
        for f in folds:
            for side in ("train_sample_ids", "validation_sample_ids"):
                f[side] = [s for s in f[side] if s != gone]
        fs["folds"] = [f for f in folds if f["validation_sample_ids"]]
    elif change < 0.3:
        fs["sample_groups"] = {samples[0]: "gz"}
    elif change < 0.35:
        fs["id"] = " "
    return json.dumps(fs)


class Case:
    """One partitioned table and a fold set for it, with the three Dask
    functions' plans and the single-machine functions to compare them with:
    the Arrow functions on the whole table (row numbers included) and, but
    for the place of a reading error, the JSON functions on the same rows."""

    def __init__(self, rows, rng, reading=None):
        pdf = frame(rows)
        self.whole = pa.Table.from_pandas(pdf, preserve_index=False)
        self.doc = document(rows)
        self.ddf = partitioned(pdf, rng)
        self.fs = fold_set_for(rows, rng)
        self.reading = reading

    def plans(self):
        return [ndd._validate_plan(self.ddf), ndd._fingerprint_plan(self.ddf),
                ndd._fold_plan(self.fs, self.ddf)]

    def publicly(self):
        return [lambda: ndd.validate_sample_relation_table(self.ddf),
                lambda: ndd.sample_relation_table_fingerprint(self.ddf),
                lambda: ndd.validate_fold_set_against_sample_relations(self.fs, self.ddf)]

    def check(self, calls):
        whole, doc, fs = self.whole, self.doc, self.fs
        singles = [
            (lambda: nda.validate_sample_relation_table(whole), lambda: core.validate_sample_relation_table_json(doc)),
            (lambda: nda.sample_relation_table_fingerprint(whole),
             lambda: core.sample_relation_table_fingerprint_json(doc)),
            (lambda: nda.validate_fold_set_against_sample_relations(fs, whole),
             lambda: core.validate_fold_set_against_sample_relations_json(fs, doc)),
        ]
        results = []
        for ours, (single, text) in zip(calls, singles):
            got = outcome(ours)
            assert got == outcome(single), (doc, fs)
            assert without_position(got) == without_position(outcome(text)), (doc, fs)
            results.append(got)
        if self.reading is not None:
            k, column = self.reading
            for got in results[:2]:
                assert got[0] is core.NomvikDataCompatibilityError
                assert got[5].endswith(f" at row {k} column `{column}`"), got[5]


def check_batched(cases):
    """All cases' plans advanced together, one compute per step for all of
    them: the functions' own code paths, batched."""
    plans = [plan for case in cases for plan in case.plans()]
    calls = ndd._run_many(plans)
    for k, case in enumerate(cases):
        case.check(calls[3 * k:3 * k + 3])


# ---------------------------------------------------------------------------
# Property tests

# A case: a random table, valid or broken one way at a random row, cut into
# random partitions. The kinds take turns, so that a run of any length
# covers each of them with the breaking row in varied partitions.
KINDS = [None] + RULE_BREAKS + READING_BREAKS


def random_case(seed):
    rng = random.Random(seed)
    kind = KINDS[seed % len(KINDS)]
    rows = valid_rows(rng, rng.randint(2, 30))
    k = rng.randrange(len(rows))
    if kind is None:
        return Case(rows, rng)
    if callable(kind):
        kind(rows, k, rng)
        return Case(rows, rng)
    column, breaker = kind
    breaker(rows[k])
    # A later row with another fault must not win over the reading fault.
    if k + 1 < len(rows):
        dup(rows, k + 1, rng)
    return Case(rows, rng, reading=(k, column))


@pytest.mark.parametrize("seed", [0, 1, 8, len(RULE_BREAKS) + 1])
def test_random_partitioned_tables_agree_through_the_functions(client, seed):
    # A valid table, a duplicate, a dangling origin and a reading fault,
    # each function run alone, as callers run it.
    case = random_case(seed)
    case.check(case.publicly())


@pytest.fixture
def shuffled(monkeypatch):
    """Runs with Dask's shuffle method set as a user would set it, and the
    cross-row stage cut into partitions of `rows` rows (the tables here
    would otherwise each fit in one), so that the shuffles' partitions and
    the rows a rule involves fall apart."""
    def use(method, rows):
        if rows is not None:
            monkeypatch.setattr(ndd, "_CROSS_ROWS_PER_PARTITION", rows)
        return dask.config.set({"dataframe.shuffle.method": method})
    return use


# (shuffle method, rows per partition of the cross-row stage: None keeps
# the library's own, which gives these tables one partition).
SETTINGS = [("tasks", None), ("p2p", 6)]


@pytest.mark.parametrize("method,rows", SETTINGS)
def test_random_partitioned_tables_agree(client, shuffled, method, rows):
    # Every kind once, all tables checked together.
    with shuffled(method, rows):
        check_batched([random_case(seed) for seed in range(len(KINDS))])


# The complete run checks a few thousand more, a hundred tables per compute,
# most of them as the library lays them out and some with the cross-row
# stage spread over several partitions (each such table costs several times
# more tasks), under both shuffle methods.
COMPLETE_BATCHES = [(b, "tasks", None) for b in range(12)] + [(b, "p2p", None) for b in range(12, 20)] + \
    [(20, "tasks", 5), (21, "p2p", 3), (22, "p2p", None), (23, "tasks", 4)]


@pytest.mark.complete
@pytest.mark.parametrize("batch,method,rows", COMPLETE_BATCHES)
def test_many_random_partitioned_tables_agree(client, shuffled, batch, method, rows):
    start = len(KINDS) + 100 * batch
    with shuffled(method, rows):
        check_batched([random_case(seed) for seed in range(start, start + 100)])


# The cases above mostly end at the table's own rules; these are valid
# tables, so that the fold rules decide: coverage both ways, group
# agreement, and the group and origin boundaries, with folds enough (64
# and more) that a fold's place in the list needs more than one 63-fold
# training mask, and training lists from sparse (a leak, if any, in a late
# fold) to dense.


def fold_rule_case(seed):
    rng = random.Random(seed)
    nfolds = rng.choice([1, 2, 3, 5, 64, 70])
    rows = valid_rows(rng, rng.randint(2, 30) if nfolds < 64 else rng.randint(2 * nfolds, 2 * nfolds + 40))
    if rng.random() < 0.4:
        # Without groups, the origin boundary decides.
        for r in rows:
            r.pop("group_id", None)
    case = Case(rows, rng)
    samples = sorted({r["sample_id"] for r in rows})
    rng.shuffle(samples)
    folds = [{"fold_id": f"f{i}", "train_sample_ids": [], "validation_sample_ids": []} for i in range(nfolds)]
    # Training in the last folds only puts any leak past the first mask.
    trained_from = rng.choice([0, max(0, nfolds - 2)])
    dense = 0.9 if trained_from else rng.choice([0.05, 0.3, 0.9])
    for j, s in enumerate(samples):
        k = j if j < nfolds else rng.randrange(nfolds)
        folds[k]["validation_sample_ids"].append(s)
        for i in range(trained_from, nfolds):
            if i != k and rng.random() < dense:
                folds[i]["train_sample_ids"].append(s)
    change = rng.random()
    if change < 0.1:
        folds[rng.randrange(nfolds)]["validation_sample_ids"].append("extra")
    elif change < 0.2:
        gone = samples.pop()
        for f in folds:
            for side in ("train_sample_ids", "validation_sample_ids"):
                f[side] = [s for s in f[side] if s != gone]
    fs = {"id": "fs", "sample_ids": sorted(set(samples) | {s for f in folds for s in f["validation_sample_ids"]}),
          "folds": [f for f in folds if f["validation_sample_ids"]]}
    if rng.random() < 0.3:
        # Groups the fold set gives some samples: the table's own, or another.
        table = {r["sample_id"]: r["group_id"] for r in rows if r.get("group_id")}
        picked = rng.sample(fs["sample_ids"], min(3, len(fs["sample_ids"])))
        fs["sample_groups"] = {s: table.get(s, "g1") if rng.random() < 0.7 else f"h{n}" for n, s in enumerate(picked)}
    case.fs = json.dumps(fs)
    return case


@pytest.mark.parametrize("method,rows", SETTINGS)
def test_fold_rules_on_valid_tables_agree(client, shuffled, method, rows):
    with shuffled(method, rows):
        check_batched([fold_rule_case(seed) for seed in range(60)])


@pytest.mark.parametrize("text", ["{", '{"a":1} x', '{}, "augmented": true', "", "null"])
def test_metadata_text_that_is_no_json_object(client, text):
    # Such text has no place in a JSON document of the rows, so the verdict
    # is the reader's on that text where the object belongs.
    rows = [{"observation_id": "o1", "sample_id": "s1"}, {"observation_id": "o2", "sample_id": "s1", "metadata": text},
            {"observation_id": "o1", "sample_id": "s1"}]
    ddf = dd.from_pandas(frame(rows), npartitions=2)
    for fn in (ndd.validate_sample_relation_table, ndd.sample_relation_table_fingerprint):
        got = outcome(lambda: fn(ddf))
        assert got[0] is core.NomvikDataCompatibilityError and got[1] == "serialization_error"
        assert got[5].endswith(" at row 1 column `metadata`"), got[5]


def test_empty_tables_agree(client):
    for parts in (1, 3):
        ddf = dd.from_map(identity, [frame([]) for _ in range(parts)], meta=frame([]))
        want = outcome(lambda: core.validate_sample_relation_table_json('{"rows":[]}'))
        assert outcome(lambda: ndd.validate_sample_relation_table(ddf)) == want
        assert outcome(lambda: ndd.sample_relation_table_fingerprint(ddf)) == want


# ---------------------------------------------------------------------------
# Columns, judged before any row


def test_missing_required_column_wins_over_rows(client):
    rows = [{"observation_id": "o1", "sample_id": "s1"}, {"observation_id": "o1", "sample_id": "s1"}]
    for missing in ("observation_id", "sample_id"):
        ddf = dd.from_pandas(frame(rows).drop(columns=[missing]), npartitions=1)
        got = outcome(lambda: ndd.validate_sample_relation_table(ddf))
        assert got[0] is core.NomvikDataCompatibilityError
        assert got[5] == f"serialization error: missing field `{missing}`"


@pytest.mark.parametrize("column,values", [
    ("augmented", pd.array([1.0, 2.0])),
    ("tags", pd.array(["a", "b"], dtype=pd.StringDtype())),
    ("group_id", pd.array([1, 2], dtype="int64")),
])
def test_column_of_wrong_type_is_refused(client, column, values):
    pdf = frame([{"observation_id": "o1", "sample_id": "s1"}, {"observation_id": "o2", "sample_id": "s1"}])
    pdf[column] = values
    ddf = dd.from_pandas(pdf, npartitions=1)
    got = outcome(lambda: ndd.validate_sample_relation_table(ddf))
    assert got[0] is core.NomvikDataCompatibilityError and got[1] == "serialization_error"
    assert f"column `{column}`" in got[5]


def test_missing_optional_columns_read_as_absent(client):
    rows = [{"observation_id": "o2", "sample_id": "s1"}, {"observation_id": "o1", "sample_id": "s2"}]
    ddf = dd.from_pandas(frame(rows)[["sample_id", "observation_id"]], npartitions=2)
    assert ndd.sample_relation_table_fingerprint(ddf) == core.sample_relation_table_fingerprint_json(document(rows))


# ---------------------------------------------------------------------------
# Parquet, as users hold their tables


def test_parquet_partitions_agree(client, tmp_path):
    rng = random.Random(7)
    rows = valid_rows(rng, 200)
    pdf = frame(rows)
    for k, (a, b) in enumerate([(0, 50), (50, 50), (50, 140), (140, 200)]):
        part = pa.Table.from_pandas(pdf.iloc[a:b], preserve_index=False).replace_schema_metadata(None)
        pq.write_table(part, tmp_path / f"part-{k}.parquet")
    ddf = dd.read_parquet(str(tmp_path))
    doc = document(rows)
    assert ndd.sample_relation_table_fingerprint(ddf) == core.sample_relation_table_fingerprint_json(doc)
    fs = fold_set_for(rows, rng)
    assert without_position(outcome(lambda: ndd.validate_fold_set_against_sample_relations(fs, ddf))) == \
        without_position(outcome(lambda: core.validate_fold_set_against_sample_relations_json(fs, doc)))


def test_caller_frame_is_not_modified(client):
    rows = valid_rows(random.Random(3), 10)
    pdf = frame(rows)
    before = pdf.copy(deep=True)
    ndd.sample_relation_table_fingerprint(dd.from_pandas(pdf, npartitions=3))
    pd.testing.assert_frame_equal(pdf, before)
