"""Sample relation tables and fold sets checked against a plain Python model of
their validation rules, on seeded random documents.

The model below walks the rules one by one in the order the core applies them,
with ordinary Python sets and dicts, and says which error (if any) a document
must get. The generator draws small documents from tiny pools of ids (s0..s5,
o0..o7, g0..g2) so that repeats, conflicts, overlaps, unknown samples, wrong
validation counts, dangling origins and group or origin leaks turn up often,
usually several in one document, which is what exercises the order of the
rules. Every generated document reads fine: only the validation rules are
under test here, reading errors have their own tests.
"""

import json
import random
import re

import pytest

SAMPLES = [f"s{k}" for k in range(6)]
OBSERVATIONS = [f"o{k}" for k in range(8)]
GROUPS = ["g0", "g1", "g2"]
HEX64 = "0123456789abcdef" * 4

# Unicode White_Space, the notion of "blank" used for fold set ids, fold ids,
# transform ids and augmentation metadata keys.
WHITE_SPACE = frozenset(
    "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000"
)
BLANK_TEXTS = ["", " ", "\t", "\n ", "\xa0", "\u2003", "\u3000", "\x85", "\u2028"]
# Look empty or space-like but are not Unicode white space, so they are names.
NEAR_BLANK_TEXTS = ["\u200b", "\x1f", "\u180e", "\ufeff", " x "]

VALIDATION_PREFIX = "data contract validation failed: "


# ---------------------------------------------------------------------------
# The model. Each check returns None on success or (kind, display text), kind
# being "validation" for a Validation error and the boundary kind ("group" or
# "origin") for a RelationBoundaryViolation.


def is_blank(text):
    return all(ch in WHITE_SPACE for ch in text)


def validation(message):
    return "validation", VALIDATION_PREFIX + message


def boundary(kind, detail):
    return kind, f"relation boundary violation ({kind}): {detail}"


def model_augmentation(aug):
    transform = aug["transform_id"]
    if is_blank(transform):
        return validation("augmentation metadata transform_id is empty")
    fingerprint = aug.get("params_fingerprint")
    if fingerprint is not None:
        raw = fingerprint.encode("utf-8")
        if len(raw) != 64 or any(b not in b"0123456789abcdefABCDEF" for b in raw):
            return validation(f"augmentation `{transform}` params_fingerprint must be a 64-character hex digest")
    for key in sorted(aug.get("metadata") or {}, key=lambda k: k.encode("utf-8")):
        if is_blank(key):
            return validation(f"augmentation `{transform}` metadata contains an empty key")
    return None


def model_table(doc):
    rows = doc["rows"]
    if not rows:
        return validation("sample relation table contains no rows")
    seen = set()
    group_of = {}
    origins = set()
    for r in rows:
        obs, sample = r["observation_id"], r["sample_id"]
        group, origin = r.get("group_id"), r.get("origin_id")
        augmented = r.get("augmented", False)
        aug = r.get("augmentation")
        if obs in seen:
            return validation(f"duplicate observation id `{obs}`")
        seen.add(obs)
        if group is not None:
            if sample in group_of and group_of[sample] != group:
                return validation(f"sample `{sample}` appears with conflicting groups `{group_of[sample]}` and `{group}`")
            group_of[sample] = group
        if augmented and origin is None:
            return validation(f"augmented observation `{obs}` has no origin_id")
        if not augmented and origin is not None:
            return validation(f"non-augmented observation `{obs}` declares origin_id")
        if aug is not None:
            err = model_augmentation(aug)
            if err:
                return err
            if not augmented:
                return validation(f"non-augmented observation `{obs}` declares augmentation metadata")
        if origin is not None:
            if origin == obs:
                return validation(f"observation `{obs}` cannot be its own origin")
            origins.add(origin)
    for origin in sorted(origins):
        if origin not in seen:
            return validation(f"origin `{origin}` is not present as an observation")
    return None


def unique_samples(label, samples):
    found = set()
    for s in samples:
        if s in found:
            return None, validation(f"{label} contains duplicate sample `{s}`")
        found.add(s)
    return found, None


def group_boundary(fold_id, train, val, groups):
    if not groups:
        return None
    train_groups = {groups[s] for s in train if s in groups}
    for s in sorted(val):
        if s in groups and groups[s] in train_groups:
            return boundary("group", f"fold `{fold_id}` leaks group `{groups[s]}` across train/validation")
    return None


def origin_boundary(fold_id, train, val, rows):
    sample_of = {r["observation_id"]: r["sample_id"] for r in rows}
    for r in rows:
        origin = r.get("origin_id")
        if origin is None or origin not in sample_of:
            continue
        own, other = r["sample_id"], sample_of[origin]
        if (own in train and other in val) or (own in val and other in train):
            return boundary("origin", f"fold `{fold_id}` leaks augmentation origin `{origin}` across train/validation")
    return None


def model_fold_set(doc):
    groups = doc.get("sample_groups") or {}
    if is_blank(doc["id"]):
        return validation("fold set id is empty")
    if not doc["sample_ids"]:
        return validation("fold set contains no samples")
    if not doc["folds"]:
        return validation("fold set contains no folds")
    universe, err = unique_samples("fold set sample_ids", doc["sample_ids"])
    if err:
        return err
    for s in sorted(groups):
        if s not in universe:
            return validation(f"sample group map references unknown sample `{s}`")
    counts = {s: 0 for s in universe}
    fold_ids = set()
    for f in doc["folds"]:
        fid = f["fold_id"]
        if is_blank(fid):
            return validation("fold assignment id is empty")
        if fid in fold_ids:
            return validation(f"duplicate fold id `{fid}`")
        fold_ids.add(fid)
        train, err = unique_samples(f"fold `{fid}` train_sample_ids", f["train_sample_ids"])
        if err:
            return err
        val, err = unique_samples(f"fold `{fid}` validation_sample_ids", f["validation_sample_ids"])
        if err:
            return err
        if not val:
            return validation(f"fold `{fid}` has no validation samples")
        for s in sorted(train | val):
            if s not in universe:
                return validation(f"fold `{fid}` references unknown sample `{s}`")
        both = train & val
        if both:
            return validation(f"fold `{fid}` has train/validation overlap at sample `{min(both)}`")
        for s in val:
            counts[s] += 1
        err = group_boundary(fid, train, val, groups)
        if err:
            return err
    for s in sorted(counts):
        if counts[s] != 1:
            return validation(f"sample `{s}` appears in validation {counts[s]} time(s), expected exactly once")
    return None


def model_validate_fold_set(table, fs):
    """The core check of a fold set against a relation table."""
    err = model_table(table) or model_fold_set(fs)
    if err:
        return err
    fs_id, rows = fs["id"], table["rows"]
    relation_samples = {r["sample_id"] for r in rows}
    fold_samples = set(fs["sample_ids"])
    missing = relation_samples - fold_samples
    if missing:
        return validation(f"fold set `{fs_id}` is missing relation sample `{min(missing)}`")
    extra = fold_samples - relation_samples
    if extra:
        return validation(f"fold set `{fs_id}` references sample `{min(extra)}` absent from sample relations")
    table_groups = {}
    for r in rows:
        if r.get("group_id") is not None:
            table_groups[r["sample_id"]] = r["group_id"]
    fs_groups = fs.get("sample_groups") or {}
    for s in sorted(fs_groups):
        if s in table_groups and table_groups[s] != fs_groups[s]:
            return validation(
                f"fold set `{fs_id}` group `{fs_groups[s]}` for sample `{s}` conflicts with relation group `{table_groups[s]}`"
            )
    for f in fs["folds"]:
        train, val = set(f["train_sample_ids"]), set(f["validation_sample_ids"])
        err = group_boundary(f["fold_id"], train, val, table_groups) or origin_boundary(f["fold_id"], train, val, rows)
        if err:
            return err
    return None


def model_against_entry(fs, table):
    """The Python entry point: its call frame reads and validates the fold set
    argument, then the table argument, before the core check runs (which
    validates both again, table first, to no new effect)."""
    return model_fold_set(fs) or model_table(table) or model_validate_fold_set(table, fs)


# ---------------------------------------------------------------------------
# Generators. `fault` is the chance of each individual defect; a case draws
# its own rate so that clean documents and documents with several defects
# both come up.


def pick_fault(rng, rates=(0.0, 0.0, 0.04, 0.1, 0.25, 0.5)):
    return rng.choice(rates)


def times(rng, p, most=2):
    """How many defects of one kind to plant: several, so that the rule that
    picks which one to report (list order, smallest, ...) is exercised."""
    return sum(rng.random() < p for _ in range(most))


def gen_augmentation(rng, fault):
    aug = {"transform_id": rng.choice(["flip", " flip ", "rot 90", "\xe9", *NEAR_BLANK_TEXTS])}
    if rng.random() < fault:
        aug["transform_id"] = rng.choice(BLANK_TEXTS)
    fp = rng.random()
    if fp < 0.25:
        aug["params_fingerprint"] = rng.choice([HEX64, HEX64.upper(), HEX64[::-1]])
    elif fp < 0.35:
        aug["params_fingerprint"] = None
    if rng.random() < fault:
        aug["params_fingerprint"] = rng.choice([HEX64[:63], HEX64 + "0", "g" + HEX64[1:], "\xe9" * 32, "", HEX64[:32]])
    if rng.random() < 0.3:
        aug["metadata"] = {"k": 1, "\u200b": [2]}
    if rng.random() < fault:
        aug.setdefault("metadata", {})[rng.choice(BLANK_TEXTS)] = None
    return aug


def gen_table(rng, fault=None):
    if fault is None:
        fault = pick_fault(rng)
    samples = rng.sample(SAMPLES, rng.randint(1, len(SAMPLES)))
    group_of = {s: rng.choice(GROUPS + [None]) for s in samples}
    count = 0 if rng.random() < 0.02 else rng.randint(1, 7)
    obs = rng.sample(OBSERVATIONS, count)
    rows = []
    for k in range(count):
        oid = obs[k]
        if k and rng.random() < fault:
            oid = rng.choice(obs[:k])
        sample = rng.choice(samples)
        r = {"observation_id": oid, "sample_id": sample}
        group = group_of[sample]
        if rng.random() < fault:
            group = rng.choice(GROUPS)
        if group is not None and rng.random() < 0.75:
            r["group_id"] = group
        elif rng.random() < 0.1:
            r["group_id"] = None
        others = [x for x in obs if x != oid]
        augmented = rng.random() < 0.4 and (bool(others) or rng.random() < fault)
        if augmented:
            r["augmented"] = True
            origin = rng.choice(others) if others else oid
            if rng.random() < fault:
                origin = rng.choice([None, None, oid, rng.choice(OBSERVATIONS), rng.choice(SAMPLES)])
            elif rng.random() < fault:
                origin = rng.choice([x for x in OBSERVATIONS if x not in obs] + ["zz"])  # dangling
            if origin is not None:
                r["origin_id"] = origin
            elif rng.random() < 0.3:
                r["origin_id"] = None
        else:
            if rng.random() < 0.3:
                r["augmented"] = False
            if rng.random() < fault:
                r["origin_id"] = rng.choice(obs + SAMPLES)
        if (augmented and rng.random() < 0.3) or rng.random() < fault:
            r["augmentation"] = gen_augmentation(rng, fault)
        elif rng.random() < 0.05:
            r["augmentation"] = None
        if rng.random() < 0.1:
            r.update(source_id="nir", repetition_id="r1", excluded=True, tags=["t", "t"])
        rows.append(r)
    return {"rows": rows}


def partition(rng, samples):
    order = samples[:]
    rng.shuffle(order)
    parts = rng.randint(1, len(order))
    cuts = sorted(rng.sample(range(1, len(order)), parts - 1))
    return [order[a:b] for a, b in zip([0, *cuts], [*cuts, len(order)])]


def gen_fold_set(rng, samples=None, fault=None, groups=None):
    if fault is None:
        fault = pick_fault(rng)
    if samples is None:
        samples = rng.sample(SAMPLES, rng.randint(1, 5))
    samples = list(samples)
    rng.shuffle(samples)
    outsiders = [s for s in SAMPLES if s not in samples] + ["zz"]

    fs_id = "fs"
    if rng.random() < fault:
        fs_id = rng.choice(BLANK_TEXTS + NEAR_BLANK_TEXTS)

    sample_ids = samples[:]
    for _ in range(times(rng, fault)):
        sample_ids.insert(rng.randint(0, len(sample_ids)), rng.choice(sample_ids))
    if rng.random() < fault * 0.2:
        sample_ids = []

    folds = []
    parts = partition(rng, samples) if samples else [[]]
    for k, val in enumerate(parts):
        rest = [s for s in samples if s not in val]
        train = rng.sample(rest, rng.randint(0, len(rest)))
        val = val[:]
        if rng.random() < fault:
            val = []
        if rng.random() < fault and rest:
            val.append(rng.choice(rest))  # validated twice, or overlapping its own training list
        if rng.random() < fault and val:
            val.pop(rng.randrange(len(val)))  # never validated
        for side in (train, val):
            for _ in range(times(rng, fault)):
                side.append(rng.choice(outsiders))
        for _ in range(times(rng, fault) if val else 0):
            train.append(rng.choice(val))
        for side in (train, val):
            for _ in range(times(rng, fault) if side else 0):
                side.insert(rng.randint(0, len(side)), rng.choice(side))
        rng.shuffle(train)
        rng.shuffle(val)
        fold_id = f"f{k}"
        if rng.random() < fault:
            fold_id = rng.choice(BLANK_TEXTS + NEAR_BLANK_TEXTS + [" f0"])
        if folds and rng.random() < 2 * fault:
            fold_id = rng.choice(folds)["fold_id"]
        f = {"fold_id": fold_id, "train_sample_ids": train, "validation_sample_ids": val}
        if rng.random() < 0.1:
            f["metadata"] = {"seed": k}
        folds.append(f)
    for _ in range(times(rng, 2 * fault) if len(folds) > 1 else 0):
        # Another fold also validates one of this fold's samples, or it takes it over.
        donor, taker = rng.sample(folds, 2)
        if donor["validation_sample_ids"]:
            moved = rng.choice(donor["validation_sample_ids"])
            if moved not in taker["train_sample_ids"]:
                taker["validation_sample_ids"].append(moved)
                if len(donor["validation_sample_ids"]) > 1 and rng.random() < 0.5:
                    donor["validation_sample_ids"].remove(moved)
    if rng.random() < fault * 0.2:
        folds = []

    if groups is None:
        choice = rng.random()
        if choice < 0.45:
            groups = {}
        else:
            grouped = rng.sample(samples, rng.randint(0, len(samples)))
            groups = {s: rng.choice(GROUPS) for s in grouped}
    groups = dict(groups)
    for _ in range(times(rng, fault)):
        groups[rng.choice(outsiders)] = rng.choice(GROUPS)

    doc = {"id": fs_id, "sample_ids": sample_ids, "folds": folds}
    if groups or rng.random() < 0.2:
        doc["sample_groups"] = groups
    return doc


def gen_against(rng):
    table = gen_table(rng, pick_fault(rng, (0.0, 0.0, 0.0, 0.05)))
    samples = sorted({r["sample_id"] for r in table["rows"]}) or rng.sample(SAMPLES, 2)
    for _ in range(times(rng, 0.08)):
        if len(samples) > 1:
            samples.remove(rng.choice(samples))
    for _ in range(times(rng, 0.08)):
        samples.append(rng.choice([s for s in SAMPLES if s not in samples] + ["zz"]))
    table_groups = {r["sample_id"]: r["group_id"] for r in table["rows"] if r.get("group_id")}
    choice = rng.random()
    if choice < 0.5:
        groups = {}
    elif choice < 0.75:
        # Agrees with the table on the samples it names.
        groups = {s: g for s, g in table_groups.items() if s in samples and rng.random() < 0.5}
    else:
        groups = {s: rng.choice(GROUPS) for s in samples if rng.random() < 0.4}
    fs = gen_fold_set(rng, samples, pick_fault(rng, (0.0, 0.0, 0.0, 0.05)), groups)
    return fs, table


# ---------------------------------------------------------------------------
# Running the library and comparing.


def dump(rng, doc):
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5)


def library_outcome(nd, fn, *texts):
    """None, or (kind, display text) read back from the raised exception."""
    try:
        result = fn(*texts)
    except nd.NomvikDataError as err:
        text = str(err)
        if type(err) is nd.NomvikDataContractError and err.category == "data":
            if err.code == "data_contract_validation" and text.startswith(VALIDATION_PREFIX):
                if err.context == {"detail": text[len(VALIDATION_PREFIX):]}:
                    return "validation", text
            if err.code == "relation_boundary_violation":
                kind, detail = err.context.get("kind"), err.context.get("detail")
                if err.context == {"detail": detail, "kind": kind} and text == boundary(kind, detail)[1]:
                    return kind, text
        return f"unexpected {type(err).__name__} {err.code} {err.context!r}", text
    assert result is None
    return None


def family(outcome):
    """The message template: quoted names and counts blanked out."""
    if outcome is None:
        return None
    return re.sub(r" \d+ ", " N ", re.sub(r"`[^`]*`", "`_`", outcome[1]))


def v(message):
    return VALIDATION_PREFIX + message


TABLE_FAMILIES = {
    None,
    v("sample relation table contains no rows"),
    v("duplicate observation id `_`"),
    v("sample `_` appears with conflicting groups `_` and `_`"),
    v("augmented observation `_` has no origin_id"),
    v("non-augmented observation `_` declares origin_id"),
    v("augmentation metadata transform_id is empty"),
    v("augmentation `_` params_fingerprint must be a 64-character hex digest"),
    v("augmentation `_` metadata contains an empty key"),
    v("non-augmented observation `_` declares augmentation metadata"),
    v("observation `_` cannot be its own origin"),
    v("origin `_` is not present as an observation"),
}

GROUP_LEAK = "relation boundary violation (group): fold `_` leaks group `_` across train/validation"
ORIGIN_LEAK = "relation boundary violation (origin): fold `_` leaks augmentation origin `_` across train/validation"

FOLD_SET_FAMILIES = {
    None,
    v("fold set id is empty"),
    v("fold set contains no samples"),
    v("fold set contains no folds"),
    v("fold set sample_ids contains duplicate sample `_`"),
    v("sample group map references unknown sample `_`"),
    v("fold assignment id is empty"),
    v("duplicate fold id `_`"),
    v("fold `_` train_sample_ids contains duplicate sample `_`"),
    v("fold `_` validation_sample_ids contains duplicate sample `_`"),
    v("fold `_` has no validation samples"),
    v("fold `_` references unknown sample `_`"),
    v("fold `_` has train/validation overlap at sample `_`"),
    v("sample `_` appears in validation N time(s), expected exactly once"),
    GROUP_LEAK,
}

# For the check against a table: (stage that fails, family). A stage of
# "table" or "fold set" means the document fails on its own.
AGAINST_FAMILIES = {
    ("fold set", GROUP_LEAK),
    ("relations", None),
    ("relations", v("fold set `_` is missing relation sample `_`")),
    ("relations", v("fold set `_` references sample `_` absent from sample relations")),
    ("relations", v("fold set `_` group `_` for sample `_` conflicts with relation group `_`")),
    ("relations", GROUP_LEAK),
    ("relations", ORIGIN_LEAK),
}

CASES_PER_SEED = 1250
SEEDS = range(4)


def describe(**texts):
    return "\n".join(f"{name}: {text}" for name, text in texts.items())


@pytest.mark.parametrize("seed", SEEDS)
def test_table_validation_agrees_with_model(nd, seed):
    rng = random.Random(5100 + seed)
    reached = set()
    for _ in range(CASES_PER_SEED):
        doc = gen_table(rng)
        text = dump(rng, doc)
        want = model_table(doc)
        assert library_outcome(nd, nd.validate_sample_relation_table_json, text) == want, describe(table=text)
        reached.add(family(want))
    assert TABLE_FAMILIES - reached == set()


@pytest.mark.parametrize("seed", SEEDS)
def test_fold_set_validation_agrees_with_model(nd, seed):
    rng = random.Random(5200 + seed)
    reached = set()
    for _ in range(CASES_PER_SEED):
        doc = gen_fold_set(rng)
        text = dump(rng, doc)
        want = model_fold_set(doc)
        assert library_outcome(nd, nd.validate_fold_set_json, text) == want, describe(fold_set=text)
        reached.add(family(want))
    assert FOLD_SET_FAMILIES - reached == set()


@pytest.mark.parametrize("seed", SEEDS)
def test_fold_set_against_relations_agrees_with_model(nd, seed):
    rng = random.Random(5300 + seed)
    reached = set()
    for _ in range(CASES_PER_SEED):
        fs, table = gen_against(rng)
        fs_text, table_text = dump(rng, fs), dump(rng, table)
        want = model_against_entry(fs, table)
        got = library_outcome(nd, nd.validate_fold_set_against_sample_relations_json, fs_text, table_text)
        assert got == want, describe(fold_set=fs_text, table=table_text)
        if model_fold_set(fs):
            stage = "fold set"
        elif model_table(table):
            stage = "table"
        else:
            stage = "relations"
        reached.add((stage, family(want)))
    assert AGAINST_FAMILIES - reached == set()
    assert {stage for stage, _ in reached} == {"table", "fold set", "relations"}
