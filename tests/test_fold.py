"""Fold sets on their own, and checked against a sample relation table: the
validation rules, their order, and the group and origin leakage checks."""

import json
import random

import pytest

from documents import row, aug, table, fold, fold_set


def raised(nd, fn, *docs):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*docs)
    return info.value


def assert_validation(err, nd, message):
    assert type(err) is nd.NomvikDataContractError
    assert str(err) == "data contract validation failed: " + message
    assert err.code == "data_contract_validation"
    assert err.context == {"detail": message}


def assert_leak(err, nd, kind, detail):
    assert type(err) is nd.NomvikDataContractError
    assert str(err) == f"relation boundary violation ({kind}): {detail}"
    assert err.code == "relation_boundary_violation"
    assert err.category == "data"
    assert err.context == {"detail": detail, "kind": kind}
    assert err.remediation_hint.startswith("Keep every repetition group and augmentation origin within a single fold")
    assert json.loads(err.descriptor_json)["context"] == {"detail": detail, "kind": kind}


# ---------------------------------------------------------------------------
# FoldSet on its own


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(fold_set("ab", fold("f1", "b", "a"), fold("f2", "a", "b")), id="two folds"),
        pytest.param(fold_set("ab", fold("f1", "", "ab")), id="empty training list"),
        pytest.param(fold_set("ab", fold("f1", "", "a"), fold(" f1", "", "b")), id="fold ids compared untrimmed"),
        pytest.param(
            fold_set("abc", fold("f1", "c", "a"), fold("f2", "a", "bc"), sample_groups={"a": "g1", "b": "g2"}),
            id="groups on one side only",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "bc", "a"), fold("f2", "a", "bc"), sample_groups={"b": "g1", "c": "g1"}),
            id="group kept together",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "b", "a", metadata={"k": [1]}), fold("f2", "", "b"), unknown=1),
            id="metadata and unknown member",
        ),
    ],
)
def test_valid_fold_sets_return_none(nd, doc):
    assert nd.validate_fold_set_json(doc) is None


@pytest.mark.parametrize(
    "doc, message",
    [
        pytest.param(fold_set("", fs_id="  "), "fold set id is empty", id="blank id before everything"),
        pytest.param(fold_set("a", fold("f1", "", "a"), fs_id="\u2003"), "fold set id is empty", id="em space id"),
        pytest.param(fold_set(""), "fold set contains no samples", id="no samples"),
        pytest.param(fold_set("a"), "fold set contains no folds", id="no folds"),
        pytest.param(
            fold_set("aba", fold("f1", "", "ab")), "fold set sample_ids contains duplicate sample `a`", id="duplicate sample"
        ),
        pytest.param(
            fold_set("cbcb", fold("f1", "", "bc")),
            "fold set sample_ids contains duplicate sample `c`",
            id="first repeat in list order, not the smallest",
        ),
        pytest.param(
            fold_set("a", fold("f1", "", "a"), sample_groups={"z": "g1", "y": "g1"}),
            "sample group map references unknown sample `y`",
            id="unknown grouped sample, smallest first",
        ),
        pytest.param(fold_set("a", fold("", "", "a")), "fold assignment id is empty", id="empty fold id"),
        pytest.param(fold_set("a", fold(" \n", "", "a")), "fold assignment id is empty", id="blank fold id"),
        pytest.param(
            fold_set("ab", fold("f1", "", "a"), fold("f1", "", "b")), "duplicate fold id `f1`", id="duplicate fold id"
        ),
        pytest.param(
            fold_set("abc", fold("f1", "cbc", "aa")),
            "fold `f1` train_sample_ids contains duplicate sample `c`",
            id="train duplicate before validation duplicate",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "", "aba")),
            "fold `f1` validation_sample_ids contains duplicate sample `a`",
            id="validation duplicate",
        ),
        pytest.param(fold_set("ab", fold("f1", "ab", "")), "fold `f1` has no validation samples", id="no validation"),
        pytest.param(
            fold_set("ab", fold("f1", "ax", "ab")),
            "fold `f1` references unknown sample `x`",
            id="unknown sample before overlap",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "z", "mb")),
            "fold `f1` references unknown sample `m`",
            id="unknown samples walked in ascending order across both lists",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "cb", "bca")),
            "fold `f1` has train/validation overlap at sample `b`",
            id="smallest overlap",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "", "a"), fold("f2", "", "a")),
            "sample `a` appears in validation 2 time(s), expected exactly once",
            id="validated twice",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "", "a")),
            "sample `b` appears in validation 0 time(s), expected exactly once",
            id="never validated",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "", "c"), fold("f2", "", "c"), fold("f3", "", "c")),
            "sample `a` appears in validation 0 time(s), expected exactly once",
            id="counts walked in sample order",
        ),
    ],
)
def test_fold_set_validation_failures(nd, doc, message):
    assert_validation(raised(nd, nd.validate_fold_set_json, doc), nd, message)


@pytest.mark.parametrize(
    "doc, detail",
    [
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a"), sample_groups={"a": "g1", "b": "g1"}),
            "fold `f1` leaks group `g1` across train/validation",
            id="group on both sides",
        ),
        pytest.param(
            fold_set(
                "abcd", fold("f1", "ac", "db"), fold("f2", "", "ac"), sample_groups={"a": "g1", "b": "g2", "c": "g2", "d": "g1"}
            ),
            "fold `f1` leaks group `g2` across train/validation",
            id="first validation sample in ascending order names the group",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "", "b"), fold("f2", "b", "a"), sample_groups={"a": "g1", "b": "g1"}),
            "fold `f2` leaks group `g1` across train/validation",
            id="leak in a later fold",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), sample_groups={"a": "g1", "b": "g1"}),
            "fold `f1` leaks group `g1` across train/validation",
            id="leak reported before the validation counts",
        ),
    ],
)
def test_fold_set_group_leak(nd, doc, detail):
    assert_leak(raised(nd, nd.validate_fold_set_json, doc), nd, "group", detail)


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"sample_ids":["a"],"folds":[]}', "missing field `id` at line 1 column 31"),
        ('{"id":"fs","folds":[]}', "missing field `sample_ids` at line 1 column 22"),
        ('{"id":"fs","sample_ids":[]}', "missing field `folds` at line 1 column 27"),
        ('{"id":"fs","sample_ids":[],"folds":[{"train_sample_ids":[],"validation_sample_ids":[]}]}',
         "missing field `fold_id` at line 1 column 86"),
        ('{"id":"fs","sample_ids":["a b"],"folds":[]}',
         "invalid identifier `a b`: identifier contains unsupported characters at line 1 column 31"),
        ('{"id":"fs","sample_ids":[],"folds":[],"sample_groups":{"a":"g 1"}}',
         "invalid identifier `g 1`: identifier contains unsupported characters at line 1 column 65"),
        ('{"id":"fs","id":"fs"}', "duplicate field `id` at line 1 column 15"),
        ('["fs",["a"]]', "invalid length 2, expected struct FoldSet with 4 elements at line 1 column 12"),
    ],
)
def test_fold_set_reading_errors(nd, text, message):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        nd.validate_fold_set_json(text)
    assert str(info.value) == "serialization error: " + message


def test_fold_set_array_form(nd):
    assert nd.validate_fold_set_json('["fs",["a","b"],[["f1",["b"],["a"]],["f2",["a"],["b"],{"k":1}]]]') is None


# ---------------------------------------------------------------------------
# Against a relation table

BASE_ROWS = [row("o1", "a"), row("o2", "b"), row("o3", "c")]
BASE_FOLDS = fold_set("abc", fold("f1", "bc", "a"), fold("f2", "a", "bc"))


@pytest.mark.parametrize(
    "fs, rows",
    [
        pytest.param(BASE_FOLDS, BASE_ROWS, id="plain"),
        pytest.param(
            fold_set("abc", fold("f1", "bc", "a"), fold("f2", "a", "bc"), sample_groups={"a": "g1"}),
            [row("o1", "a"), row("o2", "b", group_id="g2"), row("o3", "c", group_id="g2")],
            id="groups declared on one side each, not leaking",
        ),
        pytest.param(
            BASE_FOLDS,
            BASE_ROWS + [aug("o4", "a", "o1"), aug("o5", "c", "o2")],
            id="origins on the same side",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "a", "c"), fold("f2", "", "ab")),
            [row("o1", "a"), aug("o2", "b", "o1"), aug("o3", "c", "o2")],
            id="origin chains are not followed",
        ),
        pytest.param(
            BASE_FOLDS,
            [row("o1", "a", group_id="g1"), row("o2", "b", group_id="g2"), row("o3", "c", group_id="g2")],
            id="same group on the validation side only",
        ),
    ],
)
def test_against_relations_passes(nd, fs, rows):
    assert nd.validate_fold_set_against_sample_relations_json(fs, table(*rows)) is None


@pytest.mark.parametrize(
    "fs, rows, message",
    [
        pytest.param(
            fold_set("ab", fold("f1", "b", "a"), fold("f2", "a", "b")),
            BASE_ROWS + [row("o4", "d")],
            "fold set `fs` is missing relation sample `c`",
            id="relation sample missing, smallest first",
        ),
        pytest.param(
            fold_set("abcz", fold("f1", "bc", "a"), fold("f2", "a", "bcz")),
            BASE_ROWS,
            "fold set `fs` references sample `z` absent from sample relations",
            id="extra fold-set sample",
        ),
        pytest.param(
            fold_set("abz", fold("f1", "b", "a"), fold("f2", "a", "bz")),
            BASE_ROWS,
            "fold set `fs` is missing relation sample `c`",
            id="missing reported before extra",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "bc", "a"), fold("f2", "a", "bc"), sample_groups={"a": "g1", "b": "gb"}),
            [row("o1", "a", group_id="g2"), row("o2", "b", group_id="gx"), row("o3", "c")],
            "fold set `fs` group `g1` for sample `a` conflicts with relation group `g2`",
            id="group conflict",
        ),
    ],
)
def test_against_relations_validation_failures(nd, fs, rows, message):
    err = raised(nd, nd.validate_fold_set_against_sample_relations_json, fs, table(*rows))
    assert_validation(err, nd, message)


@pytest.mark.parametrize(
    "fs, rows, kind, detail",
    [
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a")),
            [row("o1", "a"), aug("o2", "b", "o1")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="origin in train, augmented row validated",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "b", "a"), fold("f2", "", "b")),
            [row("o1", "a"), aug("o2", "b", "o1")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="augmented row in train, origin validated",
        ),
        pytest.param(
            fold_set("abcd", fold("f1", "ab", "cd"), fold("f2", "", "ab")),
            [row("o1", "a"), row("o2", "b"), aug("o3", "c", "o2"), aug("o4", "d", "o1")],
            "origin",
            "fold `f1` leaks augmentation origin `o2` across train/validation",
            id="first leaking row in row order",
        ),
        pytest.param(
            fold_set("abcd", fold("f1", "ab", "cd"), fold("f2", "", "ab")),
            [row("o1", "a"), row("o2", "b"), aug("o4", "d", "o1"), aug("o3", "c", "o2")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="row order decides, not validation sample order",
        ),
        pytest.param(
            fold_set("abcd", fold("f1", "ab", "cd"), fold("f2", "", "ab")),
            [row("o1", "a"), row("o2", "b"), row("o5", "c"), aug("o4", "a", "o5"), aug("o3", "d", "o2")],
            "origin",
            "fold `f1` leaks augmentation origin `o5` across train/validation",
            id="leaks in both directions, earlier row wins",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a")),
            [aug("o2", "b", "o1"), row("o1", "a")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="origin listed after the row it augments",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "ab", "c"), fold("f2", "", "ab")),
            [row("o1", "a"), aug("o2", "b", "o1"), aug("o3", "c", "o1")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="row before is a sibling augmentation, not the origin",
        ),
        pytest.param(
            fold_set("abc", fold("f1", "ab", "c"), fold("f2", "", "ab")),
            [row("o1", "a"), row("o3", "c"), aug("o2", "b", "o3")],
            "origin",
            "fold `f1` leaks augmentation origin `o3` across train/validation",
            id="origin is the row before",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a")),
            [row("o1", "a", group_id="g1"), row("o2", "b", group_id="g1")],
            "group",
            "fold `f1` leaks group `g1` across train/validation",
            id="group from the relation rows",
        ),
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a")),
            [row("o1", "a", group_id="g1"), aug("o2", "b", "o1", group_id="g1")],
            "group",
            "fold `f1` leaks group `g1` across train/validation",
            id="group and origin in one fold: group first",
        ),
        pytest.param(
            fold_set("abcd", fold("f1", "a", "b"), fold("f2", "c", "da"), fold("f3", "", "c")),
            [row("o1", "a"), aug("o2", "b", "o1"), row("o3", "c", group_id="g"), row("o4", "d", group_id="g")],
            "origin",
            "fold `f1` leaks augmentation origin `o1` across train/validation",
            id="earlier fold's origin leak before later fold's group leak",
        ),
    ],
)
def test_against_relations_leaks(nd, fs, rows, kind, detail):
    err = raised(nd, nd.validate_fold_set_against_sample_relations_json, fs, table(*rows))
    assert_leak(err, nd, kind, detail)


@pytest.mark.parametrize(
    "fs, rows, exc, message",
    [
        pytest.param("[", "{", "NomvikDataCompatibilityError", "serialization error: EOF while parsing a list at line 1 column 1",
                     id="both malformed: first reported"),
        pytest.param(fold_set("a"), "{", "NomvikDataContractError", "data contract validation failed: fold set contains no folds",
                     id="invalid fold set before unreadable table"),
        pytest.param(fold_set("a"), table(row("o1", "a")), "NomvikDataContractError",
                     "data contract validation failed: fold set contains no folds", id="invalid fold set before valid table"),
        pytest.param(fold_set("ab", fold("f1", "", "a")), table(row("o1", "a"), row("o2", "b")), "NomvikDataContractError",
                     "data contract validation failed: sample `b` appears in validation 0 time(s), expected exactly once",
                     id="fold set fault found after its folds, before valid table"),
        pytest.param(fold_set("a"), table(row("o1", "a"), row("o1", "a")), "NomvikDataContractError",
                     "data contract validation failed: fold set contains no folds",
                     id="invalid fold set before table with duplicate rows"),
        pytest.param(BASE_FOLDS, '{"rows":[]', "NomvikDataCompatibilityError",
                     "serialization error: EOF while parsing an object at line 1 column 10", id="unreadable table"),
        pytest.param(BASE_FOLDS, table(), "NomvikDataContractError",
                     "data contract validation failed: sample relation table contains no rows", id="invalid table"),
        pytest.param(
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a"), sample_groups={"a": "g", "b": "g"}),
            table(row("o1", "a"), row("o2", "b")),
            "NomvikDataContractError",
            "relation boundary violation (group): fold `f1` leaks group `g` across train/validation",
            id="fold set's own group leak found when it is validated",
        ),
    ],
)
def test_against_relations_document_order(nd, fs, rows, exc, message):
    err = raised(nd, nd.validate_fold_set_against_sample_relations_json, fs, rows)
    assert type(err).__name__ == exc
    assert str(err) == message


# ---------------------------------------------------------------------------
# Leakage against a plain model of the rules, on random small tables. The
# core indexes the rows so that each fold only looks at the rows touching its
# validation samples; the model scans every row of every fold.


def model_leak(rows, folds):
    groups = {r["sample_id"]: r["group_id"] for r in rows if r.get("group_id")}
    sample_of = {r["observation_id"]: r["sample_id"] for r in rows}
    for f in folds:
        train, val = set(f["train_sample_ids"]), set(f["validation_sample_ids"])
        train_groups = {groups[s] for s in train if s in groups}
        for s in sorted(val):
            if s in groups and groups[s] in train_groups:
                return "group", f"fold `{f['fold_id']}` leaks group `{groups[s]}` across train/validation"
        for r in rows:
            origin = r.get("origin_id")
            if origin is None or origin not in sample_of:
                continue
            own, other = r["sample_id"], sample_of[origin]
            if (own in train and other in val) or (own in val and other in train):
                return "origin", f"fold `{f['fold_id']}` leaks augmentation origin `{origin}` across train/validation"
    return None


def random_case(rng):
    samples = [f"s{k}" for k in range(rng.randint(2, 7))]
    sample_group = {s: rng.choice(["g1", "g2", "g3", None, None]) for s in samples}
    rows = []
    for k in range(rng.randint(len(samples), 14)):
        sample = samples[k] if k < len(samples) else rng.choice(samples)
        r = row(f"o{k}", sample)
        if sample_group[sample] and rng.random() < 0.7:
            r["group_id"] = sample_group[sample]
        rows.append(r)
    for k, r in enumerate(rows):
        if k and rng.random() < 0.4:
            r["augmented"] = True
            r["origin_id"] = f"o{rng.choice([j for j in range(len(rows)) if j != k])}"
    rng.shuffle(rows)
    order = samples[:]
    rng.shuffle(order)
    nfolds = rng.randint(1, len(samples))
    cuts = sorted(rng.sample(range(1, len(samples)), nfolds - 1))
    parts = [order[a:b] for a, b in zip([0] + cuts, cuts + [len(samples)])]
    folds = []
    for k, val in enumerate(parts):
        rest = [s for s in samples if s not in val]
        folds.append(fold(f"f{k}", rng.sample(rest, rng.randint(0, len(rest))), val))
    return rows, folds, samples


@pytest.mark.parametrize("seed", range(8))
def test_leakage_agrees_with_model(nd, seed):
    rng = random.Random(seed)
    outcomes = set()
    for _ in range(150):
        rows, folds, samples = random_case(rng)
        want = model_leak(rows, folds)
        doc_fs, doc_rows = fold_set(samples, *folds), table(*rows)
        if want is None:
            assert nd.validate_fold_set_against_sample_relations_json(doc_fs, doc_rows) is None
            outcomes.add(None)
        else:
            err = raised(nd, nd.validate_fold_set_against_sample_relations_json, doc_fs, doc_rows)
            assert (err.context.get("kind"), err.context["detail"]) == want, (rows, folds)
            outcomes.add(want[0])
    # The generator must exercise every outcome, or the comparison proves little.
    assert outcomes == {None, "group", "origin"}
