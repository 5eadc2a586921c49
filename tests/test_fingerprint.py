"""Content fingerprints: each is the SHA-256 of a canonical encoding, checked
here byte for byte against hashlib, together with what the encoding sorts,
what it keeps in order, and the validation that runs first."""

import hashlib
import itertools
import json
import random
import string
import subprocess

import pytest

from test_core_cpp import built_tests  # noqa: F401  (session fixture: the C++ test programs)

from documents import row, table, fold, fold_set


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ---------------------------------------------------------------------------
# Fold sets

WORKED_EXAMPLE = fold_set("ba", fold("f2", "a", "b"), fold("f1", "b", "a"))
WORKED_BYTES = (
    '{"folds":[{"fold_id":"f1","train_sample_ids":["b"],"validation_sample_ids":["a"]},'
    '{"fold_id":"f2","train_sample_ids":["a"],"validation_sample_ids":["b"]}],"id":"fs","sample_ids":["a","b"]}'
)


def test_fold_set_worked_example(nd):
    assert nd.fold_set_fingerprint_json(WORKED_EXAMPLE) == sha(WORKED_BYTES)


def test_fold_set_members_sorted_at_every_level(nd):
    doc = fold_set(
        ["s2", "s1", "S3"],
        fold("z", ["s2"], ["s1", "S3"], metadata={"b": {"y": [3, 1], "x": 1e16}, "a": "t\té\u0001"}),
        fold("a", [], ["s2"]),
        sample_groups={"s2": "g", "S3": "h"},
        fs_id="folds \"v1\"",
    )
    want = (
        '{"folds":[{"fold_id":"a","train_sample_ids":[],"validation_sample_ids":["s2"]},'
        '{"fold_id":"z","metadata":{"a":"t\\té\\u0001","b":{"x":1e+16,"y":[3,1]}},'
        '"train_sample_ids":["s2"],"validation_sample_ids":["S3","s1"]}],'
        '"id":"folds \\"v1\\"","sample_groups":{"S3":"h","s2":"g"},"sample_ids":["S3","s1","s2"]}'
    )
    assert nd.fold_set_fingerprint_json(doc) == sha(want)


BASE = [["a", "b", "c", "d"], fold("f1", ["b", "c"], ["a", "d"]), fold("f2", ["a", "d"], ["b", "c"], metadata={"k": 1})]


def variant(samples=None, f1=None, f2=None, order=(0, 1)):
    folds = [f1 or BASE[1], f2 or BASE[2]]
    return fold_set(samples or BASE[0], *[folds[k] for k in order])


@pytest.mark.parametrize(
    "doc, same",
    [
        pytest.param(variant(samples=["d", "c", "b", "a"]), True, id="sample_ids order"),
        pytest.param(variant(order=(1, 0)), True, id="folds order"),
        pytest.param(variant(f1=fold("f1", ["c", "b"], ["d", "a"])), True, id="train and validation order"),
        pytest.param(variant(f2=fold("f2", ["a", "d"], ["b", "c"], metadata={"k": 2})), False, id="metadata value"),
        pytest.param(variant(f2=fold("f2", ["a", "d"], ["b", "c"])), False, id="metadata removed"),
        pytest.param(variant(f1=fold("f1", ["b"], ["a", "d"])), False, id="training sample removed"),
        pytest.param(variant(f1=fold("f0", ["b", "c"], ["a", "d"])), False, id="fold renamed"),
    ],
)
def test_fold_set_what_the_fingerprint_ignores(nd, doc, same):
    assert (nd.fold_set_fingerprint_json(doc) == nd.fold_set_fingerprint_json(variant())) is same


def test_fold_set_array_form_and_unknown_members_do_not_matter(nd):
    as_array = '["fs",["b","a"],[["f2",["a"],["b"]],["f1",["b"],["a"],{}]],{}]'
    with_unknown = json.loads(WORKED_EXAMPLE)
    with_unknown["note"] = "ignored"
    with_unknown["folds"][0]["extra"] = [1]
    assert nd.fold_set_fingerprint_json(as_array) == sha(WORKED_BYTES)
    assert nd.fold_set_fingerprint_json(json.dumps(with_unknown)) == sha(WORKED_BYTES)


# Identifiers for large documents, shuffled: several sharing their first
# eight bytes and more (ordered by what follows), some a prefix of others,
# upper case and punctuation beside lower case, and lengths from two bytes on.
def many_ids(n, seed):
    shapes = [lambda k: f"s{k}", lambda k: f"sample-{k:06d}-x", lambda k: f"sample-{k:06d}", lambda k: f"S.{k}",
              lambda k: "z" * (1 + k % 11) + str(k)]
    ids = [shapes[k % len(shapes)](k) for k in range(n)]
    random.Random(seed).shuffle(ids)
    return ids


@pytest.mark.parametrize("n", [300, 40_000])
def test_fold_set_large_against_its_canonical_bytes(nd, n):
    samples = many_ids(n, seed=n)
    folds = [fold(f"f{k}", [s for j, s in enumerate(samples) if j % 3 != k], samples[k::3]) for k in (2, 0, 1)]
    want = json.dumps(
        {"folds": [{"fold_id": f["fold_id"], "train_sample_ids": sorted(f["train_sample_ids"]),
                    "validation_sample_ids": sorted(f["validation_sample_ids"])}
                   for f in sorted(folds, key=lambda f: f["fold_id"])],
         "id": "fs", "sample_ids": sorted(samples)},
        separators=(",", ":"), ensure_ascii=False)
    assert nd.fold_set_fingerprint_json(fold_set(samples, *folds)) == sha(want)


# More folds than a list's marks tell apart before they start over: fold k
# validates sample k alone and trains on a third of the others, each
# training list a different subset, so a mark left from an earlier list
# would put a sample in a later one.
def test_fold_set_many_large_lists_against_its_canonical_bytes(nd):
    samples = [f"s{k:03d}" for k in range(300)]
    folds = [fold(f"f{k:03d}", [s for j, s in enumerate(samples) if j != k and (j + k) % 3 == 0], [samples[k]])
             for k in range(len(samples))]
    want = json.dumps(
        {"folds": [{"fold_id": f["fold_id"], "train_sample_ids": f["train_sample_ids"],
                    "validation_sample_ids": f["validation_sample_ids"]} for f in folds],
         "id": "fs", "sample_ids": samples},
        separators=(",", ":"))
    assert nd.fold_set_fingerprint_json(fold_set(samples, *folds[::-1])) == sha(want)


# Sample texts are copied into the canonical bytes as they stand: every
# character an identifier may hold, the shortest and the longest
# identifiers, samples listed in every fold, and an empty list, both in a
# list sorted by comparisons and in one sorted a byte at a time.
@pytest.mark.parametrize("n", [40, 5_000])
def test_fold_set_sample_texts_against_its_canonical_bytes(nd, n):
    alphabet = string.ascii_letters + string.digits + "-._"
    rnd = random.Random(n)
    samples = ["_", "-", ".", "9", "Z", "a" * 128, "_" * 127 + "-", alphabet]
    while len(samples) < n:
        s = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 20)))
        if s not in samples:
            samples.append(s)
    rnd.shuffle(samples)
    half = n // 2
    folds = [fold("f0", samples[1:], samples[:1]), fold("f1", [], samples[1:half]),
             fold("f2", samples[:half], samples[half:])]
    want = json.dumps(
        {"folds": [{"fold_id": f["fold_id"], "train_sample_ids": sorted(f["train_sample_ids"]),
                    "validation_sample_ids": sorted(f["validation_sample_ids"])} for f in folds],
         "id": "fs", "sample_ids": sorted(samples)},
        separators=(",", ":"))
    assert nd.fold_set_fingerprint_json(fold_set(samples, *folds[::-1])) == sha(want)


# The samples of a large set are put in order while its folds are still
# being read; what that work reads must be the list the set ends with, and
# a reading that gives up or fails must leave neither a stale order nor a
# different verdict. Sets on both sides of the size from which that work
# takes a thread, a set whose samples come after its folds, a set whose
# reading in place gives up at the last fold (metadata), a set read in place
# to its end that fails its rules, and one whose folds are given twice (the
# samples numbered again, from an empty list, while the first order runs).
def _fold_set_layout(n, layout):
    samples = many_ids(n, seed=7)
    folds = [fold(f"f{k}", [s for j, s in enumerate(samples) if j % 4 != k], samples[k::4]) for k in (3, 1, 0, 2)]
    if layout == "metadata":
        folds[-1]["metadata"] = {"b": [2, 1], "a": "x"}
    if layout == "twice validated":
        folds[-1]["validation_sample_ids"].append(folds[0]["validation_sample_ids"][0])
        folds[-1]["train_sample_ids"].remove(folds[0]["validation_sample_ids"][0])
    if layout == "samples last":
        text = json.dumps({"id": "fs", "folds": folds, "sample_ids": samples})
    elif layout == "folds twice":
        body = json.dumps({"id": "fs", "sample_ids": samples, "folds": folds})
        text = body[:-1] + ', "folds": ' + json.dumps(folds) + "}"
    else:
        text = fold_set(samples, *folds)
    canonical = {"folds": [], "id": "fs", "sample_ids": sorted(samples)}
    for f in sorted(folds, key=lambda f: f["fold_id"]):
        c = {"fold_id": f["fold_id"]}
        if f.get("metadata"):
            c["metadata"] = dict(sorted(f["metadata"].items()))
        c["train_sample_ids"] = sorted(f["train_sample_ids"])
        c["validation_sample_ids"] = sorted(f["validation_sample_ids"])
        canonical["folds"].append(c)
    return text, json.dumps(canonical, separators=(",", ":"))


@pytest.mark.parametrize(
    "n, layout, valid",
    [(16_383, "plain", True), (16_384, "plain", True), (16_385, "plain", True), (20_000, "samples last", True),
     (20_000, "metadata", True), (20_000, "twice validated", False), (20_000, "folds twice", False)],
)
def test_fold_set_sorted_beside_its_reading(nd, n, layout, valid):
    text, want = _fold_set_layout(n, layout)
    if valid:
        assert nd.fold_set_fingerprint_json(text) == sha(want)
        return
    # The fingerprint's verdict is the validation's, word for word.
    with pytest.raises(nd.NomvikDataError) as validated:
        nd.validate_fold_set_json(text)
    with pytest.raises(type(validated.value)) as info:
        nd.fold_set_fingerprint_json(text)
    assert str(info.value) == str(validated.value)


# ---------------------------------------------------------------------------
# Sample relation tables


def test_relation_row_written_with_nulls_and_empty_metadata(nd):
    doc = table(row("o2", "s1", source_id="nir"), row("o1", "s1", tags=[]))
    want = (
        '{"rows":[{"observation_id":"o1","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,'
        '"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{}},'
        '{"observation_id":"o2","sample_id":"s1","source_id":"nir","target_id":null,"group_id":null,'
        '"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{}}]}'
    )
    assert nd.sample_relation_table_fingerprint_json(doc) == sha(want)


def test_relation_row_with_every_member(nd):
    doc = table(
        row(
            "o2", "s1", augmented=True, origin_id="o1", repetition_id="r2", target_id="y", group_id="g",
            source_id="vis", excluded=True, tags=["z", "a"], metadata={"b": 0.1, "a": [1e-6, -0.0]},
            augmentation={"metadata": {"z": None, "p": 1.0}, "transform_id": "noise", "params_fingerprint": "A" * 64},
        ),
        row("o1", "s1", augmentation=None, metadata={"é": "\u001f/"}),
        row("o3", "s2", augmented=True, origin_id="o2", augmentation={"transform_id": "crop", "params_fingerprint": None}),
    )
    want = (
        '{"rows":['
        '{"observation_id":"o1","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,'
        '"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{"é":"\\u001f/"}},'
        '{"observation_id":"o2","sample_id":"s1","source_id":"vis","target_id":"y","group_id":"g",'
        '"origin_id":"o1","repetition_id":"r2","augmented":true,"excluded":true,"metadata":{"a":[1e-6,-0.0],"b":0.1},'
        '"tags":["z","a"],"augmentation":{"transform_id":"noise","params_fingerprint":"' + "A" * 64 + '",'
        '"metadata":{"p":1.0,"z":null}}},'
        '{"observation_id":"o3","sample_id":"s2","source_id":null,"target_id":null,"group_id":null,'
        '"origin_id":"o2","repetition_id":null,"augmented":true,"excluded":false,"metadata":{},'
        '"augmentation":{"transform_id":"crop"}}]}'
    )
    assert nd.sample_relation_table_fingerprint_json(doc) == sha(want)


ROWS = [row("o1", "a", tags=["x", "y"]), row("o10", "b"), row("o2", "a", augmented=True, origin_id="o1")]


@pytest.mark.parametrize(
    "rows, same",
    [
        pytest.param([ROWS[2], ROWS[0], ROWS[1]], True, id="row order"),
        pytest.param([ROWS[1], ROWS[2], ROWS[0]], True, id="row order, byte-wise o10 before o2"),
        pytest.param([row("o1", "a", tags=["y", "x"]), ROWS[1], ROWS[2]], False, id="tags order"),
        pytest.param([ROWS[0], row("o10", "b", excluded=True), ROWS[2]], False, id="excluded flag"),
        pytest.param([ROWS[0], row("o10", "b", unknown=[1, 2]), ROWS[2]], True, id="unknown member"),
    ],
)
def test_relation_what_the_fingerprint_ignores(nd, rows, same):
    assert (nd.sample_relation_table_fingerprint_json(table(*rows)) == nd.sample_relation_table_fingerprint_json(table(*ROWS))) is same


def test_relation_array_form_gives_the_same_fingerprint(nd):
    as_arrays = json.dumps({"rows": [
        ["o2", "a", None, None, None, "o1", None, True],
        ["o10", "b", None, None, None, None, None],
        ["o1", "a", None, None, None, None, None, False, False, {}, ["x", "y"], None],
    ]})
    assert nd.sample_relation_table_fingerprint_json(as_arrays) == nd.sample_relation_table_fingerprint_json(table(*ROWS))


@pytest.mark.parametrize("n", [300, 40_000])
def test_relation_large_against_its_canonical_bytes(nd, n):
    ids = many_ids(n, seed=n)
    doc = table(*[row(o, "s") for o in ids])
    written = [
        f'{{"observation_id":{json.dumps(o, ensure_ascii=False)},"sample_id":"s","source_id":null,"target_id":null,'
        '"group_id":null,"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{}}'
        for o in sorted(ids)
    ]
    assert nd.sample_relation_table_fingerprint_json(doc) == sha('{"rows":[' + ",".join(written) + "]}")


# ---------------------------------------------------------------------------
# Dataset schemas


def source(source_id, axes=None, name=None):
    axes = axes or [{"name": "sample", "kind": "sample"}, {"name": "wl", "kind": "wavelength", "size": 3}]
    return {
        "id": source_id, "name": source_id.upper() if name is None else name, "type_id": "spectrum", "modality": "nir",
        "native_representation": {"id": "spectra", "type_id": "spectrum", "rank": 2, "axes": axes,
                                  "container": "ndarray", "dtype": "float32"},
        "sample_key": "sample_id", "granularity": "per_sample",
    }


GROUPS = [{"id": "g2", "kind": "subject", "column": "subj"}, {"id": "g1", "kind": "batch", "column": "b"}]
FOLD_SPECS = [{"id": "k2", "group_id": "g1"}, {"id": "k1", "split_column": "c"}]


def schema(samples=("s2", "s1"), sources=None, groups=GROUPS, folds=FOLD_SPECS, **members):
    return json.dumps({
        "dataset_id": "d", "sample_ids": list(samples), "sources": sources or [source("vis"), source("nir")],
        "groups": list(groups), "folds": list(folds), **members,
    })


def source_bytes(source_id, axes, name=None):
    return (
        '{"id":"%s","name":"%s","type_id":"spectrum","modality":"nir","native_representation":'
        '{"id":"spectra","type_id":"spectrum","rank":2,"axes":%s,"container":"ndarray","dtype":"float32",'
        '"sparse":false,"ragged":false},"sample_key":"sample_id","granularity":"per_sample","schema":{},"tags":{}}'
        % (source_id, source_id.upper() if name is None else name, axes)
    )


AXES_BYTES = (
    '[{"name":"sample","kind":"sample","unit":null,"size":null,"variable":false},'
    '{"name":"wl","kind":"wavelength","unit":null,"size":3,"variable":false}]'
)


def test_schema_canonical_bytes(nd):
    want = (
        '{"dataset_id":"d","sample_ids":["s1","s2"],"sources":[' + source_bytes("nir", AXES_BYTES) + ","
        + source_bytes("vis", AXES_BYTES) + '],"targets":{},"metadata":{},'
        '"groups":[{"id":"g1","kind":"batch","column":"b","strict":false},'
        '{"id":"g2","kind":"subject","column":"subj","strict":false}],'
        '"folds":[{"id":"k1","split_column":"c"},{"id":"k2","group_id":"g1"}]}'
    )
    assert nd.dataset_schema_fingerprint_json(schema()) == sha(want)


@pytest.mark.parametrize(
    "doc, same",
    [
        pytest.param(schema(samples=("s1", "s2")), True, id="sample_ids order"),
        pytest.param(schema(sources=[source("nir"), source("vis")]), True, id="sources order"),
        pytest.param(schema(groups=GROUPS[::-1]), True, id="groups order"),
        pytest.param(schema(folds=FOLD_SPECS[::-1]), True, id="folds order"),
        pytest.param(schema(unknown={"x": 1}), True, id="unknown member"),
        pytest.param(
            schema(sources=[source("vis"), source("nir", axes=[{"name": "wl", "kind": "wavelength", "size": 3},
                                                                {"name": "sample", "kind": "sample"}])]),
            False,
            id="axis order inside a source",
        ),
        pytest.param(schema(samples=("s2", "s1", "s3")), False, id="one more sample"),
    ],
)
def test_schema_what_the_fingerprint_ignores(nd, doc, same):
    assert (nd.dataset_schema_fingerprint_json(doc) == nd.dataset_schema_fingerprint_json(schema())) is same


# Names that sort against their ids (and two that are the same): only the
# ids order the sources, whatever order they come in.
NAMED_SOURCES = [("a1", "zeta"), ("b2", "alpha"), ("c3", "alpha")]


@pytest.mark.parametrize("order", list(itertools.permutations(range(len(NAMED_SOURCES)))), ids=str)
def test_schema_sources_are_ordered_by_id_not_by_name(nd, order):
    sources = [source(NAMED_SOURCES[k][0], name=NAMED_SOURCES[k][1]) for k in order]
    want = (
        '{"dataset_id":"d","sample_ids":["s1","s2"],"sources":['
        + ",".join(source_bytes(i, AXES_BYTES, name=n) for i, n in NAMED_SOURCES) + '],"targets":{},"metadata":{},'
        '"groups":[{"id":"g1","kind":"batch","column":"b","strict":false},'
        '{"id":"g2","kind":"subject","column":"subj","strict":false}],'
        '"folds":[{"id":"k1","split_column":"c"},{"id":"k2","group_id":"g1"}]}'
    )
    assert nd.dataset_schema_fingerprint_json(schema(sources=sources)) == sha(want)


def test_schema_fingerprint_first_call_on_a_fresh_thread(nd):
    """A thread keeps its canonical buffers from one call to the next; its
    first call has none to take, the tiny texts included (under the
    sanitizers a null buffer there is caught)."""
    import threading

    def outcome(text):
        try:
            return nd.dataset_schema_fingerprint_json(text)
        except Exception as e:  # the class and message are compared
            return (type(e), str(e))

    texts = ["", " ", "{", "[]", schema()]
    want = [outcome(text) for text in texts]
    for first in texts:
        seen = []
        worker = threading.Thread(target=lambda: seen.extend(outcome(text) for text in [first, *texts]))
        worker.start()
        worker.join()
        assert seen == [want[texts.index(first)], *want], first


# ---------------------------------------------------------------------------
# Data plans


def step(kind, **members):
    return {"kind": kind, "fit_scope": "stateless", **members}


NIR = step("materialize", source_id="nir", output_representation="spectra")
VIS = step("materialize", source_id="vis", output_representation="spectra")


def plan(*steps, output="spectra", **members):
    return json.dumps({"id": "p", "steps": list(steps), "output_representation": output, **members})


def test_data_plan_canonical_bytes(nd):
    doc = plan(
        NIR,
        step("adapt", adapter_id="flatten", input_representation="spectra", output_representation="flat",
             metadata={"output": "x", "input": "src:nir"}),
        output="flat",
        issues=[{"code": "c2", "message": "m"}, {"code": "c1", "message": "n", "choices": ["b", "a"]}],
    )
    want = (
        '{"id":"p","steps":['
        '{"kind":"materialize","source_id":"nir","adapter_id":null,"input_representation":null,'
        '"output_representation":"spectra","fit_scope":"stateless","requires_user_choice":false,"metadata":{}},'
        '{"kind":"adapt","source_id":null,"adapter_id":"flatten","input_representation":"spectra",'
        '"output_representation":"flat","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"input":"src:nir","output":"x"}}],"output_representation":"flat",'
        '"issues":[{"code":"c2","message":"m","choices":[]},{"code":"c1","message":"n","choices":["b","a"]}]}'
    )
    assert nd.data_plan_fingerprint_json(doc) == sha(want)


@pytest.mark.parametrize("steps", [1, 80, 90, 700])
def test_data_plan_canonical_bytes_of_long_plans(nd, steps):
    # Long enough for the canonical text to reach the digest in several
    # pieces: no byte may be lost or repeated where one piece ends. Source
    # ids of varying length move the piece ends around within the steps.
    sources = [f"s{k}" + "x" * (k % 7) for k in range(steps)]
    doc = plan(*(step("materialize", source_id=s, output_representation="spectra") for s in sources),
               issues=[{"code": "c", "message": "m"}])
    want = (
        '{"id":"p","steps":['
        + ",".join(
            f'{{"kind":"materialize","source_id":"{s}","adapter_id":null,"input_representation":null,'
            '"output_representation":"spectra","fit_scope":"stateless","requires_user_choice":false,"metadata":{}}'
            for s in sources
        )
        + '],"output_representation":"spectra","issues":[{"code":"c","message":"m","choices":[]}]}'
    )
    assert nd.data_plan_fingerprint_json(doc) == sha(want)


def test_data_plan_step_order_matters(nd):
    assert nd.validate_data_plan_json(plan(VIS, NIR)) is None
    assert nd.data_plan_fingerprint_json(plan(NIR, VIS)) != nd.data_plan_fingerprint_json(plan(VIS, NIR))


# ---------------------------------------------------------------------------
# Validation comes first


@pytest.mark.parametrize(
    "fn, doc, message",
    [
        ("fold_set_fingerprint_json", fold_set("a"), "data contract validation failed: fold set contains no folds"),
        (
            "fold_set_fingerprint_json",
            fold_set("ab", fold("f1", "a", "b"), fold("f2", "", "a"), sample_groups={"a": "g", "b": "g"}),
            "relation boundary violation (group): fold `f1` leaks group `g` across train/validation",
        ),
        ("dataset_schema_fingerprint_json", schema(samples=()), "data contract validation failed: dataset schema must contain at least one sample"),
        ("data_plan_fingerprint_json", plan(NIR, output="flat"),
         "data contract validation failed: data plan `p` output representation does not match its final step"),
        ("sample_relation_table_fingerprint_json", table(), "data contract validation failed: sample relation table contains no rows"),
        (
            "sample_relation_table_fingerprint_json",
            table(row("o1", "a"), row("o1", "b")),
            "data contract validation failed: duplicate observation id `o1`",
        ),
    ],
)
def test_invalid_records_are_not_fingerprinted(nd, fn, doc, message):
    with pytest.raises(nd.NomvikDataContractError) as info:
        getattr(nd, fn)(doc)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fn",
    ["dataset_schema_fingerprint_json", "data_plan_fingerprint_json", "fold_set_fingerprint_json",
     "sample_relation_table_fingerprint_json"],
)
def test_unreadable_documents(nd, fn):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        getattr(nd, fn)("")
    assert str(info.value) == "serialization error: EOF while parsing a value at line 1 column 0"


# ---------------------------------------------------------------------------
# The SHA-256 under every fingerprint, through the C++ test program.

LENGTHS = [0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 119, 120, 127, 128, 129, 1000, 4096 + 7, (1 << 20) + 3]


def test_sha256_program_agrees_with_hashlib(built_tests, tmp_path):  # noqa: F811
    rng = random.Random(1234)
    for n in LENGTHS:
        data = rng.randbytes(n)
        path = tmp_path / f"in{n}.bin"
        path.write_bytes(data)
        run = subprocess.run([str(built_tests / "test_sha256"), "--hex", str(path)], capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == hashlib.sha256(data).hexdigest(), n
