"""Coordinator relations: the relation set carried by an envelope (its
validation, reached through validate_coordinator_data_plan_envelope_json),
the conversion of a sample relation table into relations (reached through
build_coordinator_data_plan_envelope_json), and the relation-set fingerprint
(reached through a predict cohort's relation_fingerprint).

The builders here write documents the way the library writes them, and
compute relation-set and cohort fingerprints independently from the
documented canonical forms; test_envelope.py and test_predict_cohort.py use
them too."""

import copy
import hashlib
import json

import pytest

from documents import row, aug, table_doc

HEX = "0123456789abcdef" * 4
CONTRACT_PREFIX = "data contract validation failed: "


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------
# Builders: schema, plan, relation table


def representation(rep_id="r"):
    return {"id": rep_id, "type_id": "t", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
            "container": "ndarray"}


def source(source_id):
    return {"id": source_id, "name": source_id.upper(), "type_id": "dense_signal", "modality": "nirs",
            "native_representation": representation(), "sample_key": "sample_id", "granularity": "per_sample"}


def schema_doc(samples=("s1", "s2", "s3", "s4"), sources=("nir", "vis"), targets=("y",)):
    doc = {"dataset_id": "d", "sample_ids": list(samples), "sources": [source(s) for s in sources]}
    if targets:
        doc["targets"] = {t: representation() for t in targets}
    return doc


def plan_doc(*sources, plan_id="p"):
    sources = sources or ("nir",)
    steps = [{"kind": "materialize", "source_id": s, "fit_scope": "stateless", "output_representation": "r"}
             for s in sources]
    return {"id": plan_id, "steps": steps, "output_representation": "r"}


SCHEMA = compact(schema_doc())
PLAN = compact(plan_doc())


# ---------------------------------------------------------------------------
# Coordinator relations as written, their unit ids and fingerprints


def relation(obs, sample, **members):
    """A relation in its written form: every member in declaration order,
    optional ones as null; excluded, metadata and tags only when set."""
    out = {"unit_level": "observation", "unit_id": None, "observation_id": obs, "sample_id": sample,
           "source_id": None, "rep_id": None, "target_id": None, "group_id": None, "origin_sample_id": None,
           "derived_unit_id": None, "component_observation_ids": [], "sample_influence_weight": None,
           "quality_flag": None, "is_augmented": False}
    tail = {k: members.pop(k) for k in ("excluded", "metadata", "tags") if k in members}
    unknown = set(members) - set(out)
    assert not unknown, unknown
    out.update(members)
    if tail.get("excluded"):
        out["excluded"] = True
    if tail.get("metadata"):
        out["metadata"] = dict(sorted(tail["metadata"].items()))
    if tail.get("tags"):
        out["tags"] = list(tail["tags"])
    return out


def effective_unit_id(r):
    if r["unit_id"] is not None:
        return r["unit_id"]
    level = r["unit_level"]
    if level == "physical_sample":
        return r["sample_id"]
    if level == "source_sample":
        return f"{r['sample_id']}::{r['source_id']}"
    if level == "combo":
        return r["derived_unit_id"]
    return r["observation_id"]


def relation_set_canonical(records):
    """The canonical array: each relation with its effective unit id first,
    sorted by unit id, then observation id (byte order)."""
    keyed = [{"effective_unit_id": effective_unit_id(r), **r} for r in records]
    keyed.sort(key=lambda c: (c["effective_unit_id"].encode(), c["observation_id"].encode()))
    return compact(keyed)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def relation_set_fingerprint(records):
    return sha(relation_set_canonical(records))


def cohort_doc(role, records, *, physical=None, origin=None, targets=("y",), data=HEX, target_content="default",
               relation_fp=None, cohort_fp=None):
    """A predict cohort over the relations, with its ids derived from them
    and both fingerprints computed, unless given."""
    if target_content == "default":
        target_content = HEX if role == "external_test" else None
    if physical is None:
        physical = sorted({r["sample_id"] for r in records})
    if origin is None:
        origin = sorted({r["origin_sample_id"] or r["sample_id"] for r in records})
    doc = {"role": role, "physical_sample_ids": list(physical), "origin_sample_ids": list(origin),
           "target_names": list(targets),
           "relation_fingerprint": relation_fp or relation_set_fingerprint(records),
           "relations": {"records": list(records)}, "data_content_fingerprint": data}
    if target_content is not None:
        doc["target_content_fingerprint"] = target_content
    doc["cohort_fingerprint"] = cohort_fp or cohort_fingerprint(doc)
    return doc


def cohort_fingerprint(cohort):
    """SHA-256 of the first eight members, target content always written."""
    fields = ["role", "physical_sample_ids", "origin_sample_ids", "target_names", "relation_fingerprint",
              "relations", "data_content_fingerprint"]
    data = {k: cohort[k] for k in fields}
    data["target_content_fingerprint"] = cohort.get("target_content_fingerprint")
    return sha(compact(data))


# ---------------------------------------------------------------------------
# Envelopes


def built_envelope(nd, schema=SCHEMA, plan=PLAN, table=None):
    args = (schema, plan) if table is None else (schema, plan, compact(table))
    return json.loads(nd.build_coordinator_data_plan_envelope_json(*args))


def contract_error(nd, fn, *args):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*args)
    err = info.value
    assert type(err) is nd.NomvikDataContractError, (type(err), str(err))
    assert err.code == "data_contract_validation"
    return err


def assert_rule(nd, fn, args, message):
    err = contract_error(nd, fn, *args)
    assert str(err) == CONTRACT_PREFIX + message
    assert err.context == {"detail": message}


def reading_error(nd, fn, *args):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*args)
    err = info.value
    assert type(err) is nd.NomvikDataCompatibilityError, (type(err), str(err))
    assert err.code == "serialization_error"
    return str(err).removeprefix("serialization error: ")


@pytest.fixture(scope="module")
def base_envelope(nd):
    """A valid version-1 envelope without relations."""
    return built_envelope(nd)


@pytest.fixture
def with_relations(nd, base_envelope):
    """Validates the base envelope carrying the given relation set."""

    def run(records, **set_members):
        env = copy.deepcopy(base_envelope)
        env["coordinator_relations"] = {"records": records, **set_members}
        return nd.validate_coordinator_data_plan_envelope_json(compact(env))

    return run


@pytest.fixture
def relations_rule(nd, with_relations):
    def run(records, message):
        with pytest.raises(nd.NomvikDataError) as info:
            with_relations(records)
        err = info.value
        assert type(err) is nd.NomvikDataContractError, (type(err), str(err))
        assert str(err) == CONTRACT_PREFIX + message

    return run


# ---------------------------------------------------------------------------
# Relation sets that validate


def combo(obs, sample, components, derived="c1", **members):
    return relation(obs, sample, unit_level="combo", derived_unit_id=derived, component_observation_ids=components,
                    **members)


@pytest.mark.parametrize(
    "records",
    [
        pytest.param([relation("o1", "s1")], id="one observation"),
        pytest.param([relation("o1", "s1", unit_id="a b")], id="unit id with an inner space"),
        pytest.param([relation("o1", "s1", rep_id="é", quality_flag="gut ✓")], id="non-ASCII texts"),
        pytest.param([relation("o1", "s1", unit_level="physical_sample"), relation("o2", "s2", unit_level="physical_sample")],
                     id="one physical unit per sample"),
        pytest.param([relation("o1", "s1", unit_level="source_sample", source_id="nir"),
                      relation("o2", "s1", unit_level="source_sample", source_id="vis")],
                     id="one source unit per sample and source"),
        pytest.param([relation("o1", "s1", unit_level="physical_sample", unit_id="u1"),
                      relation("o2", "s1", unit_level="physical_sample", unit_id="u2")],
                     id="explicit unit ids separate units of one sample"),
        pytest.param([relation("o1", "s1", sample_influence_weight=5e-324)], id="subnormal weight"),
        pytest.param([relation("o1", "s1", sample_influence_weight=1)], id="integer weight"),
        pytest.param([combo("c", "s1", ["o2", "o1"]), relation("o1", "s1"), relation("o2", "s1")],
                     id="combo of later observations of its sample"),
        pytest.param([relation("o1", "s1"), combo("c", "s1", ["o1"], origin_sample_id="s1")],
                     id="combo whose origin sample is its own"),
        pytest.param([relation("o1", "s1", excluded=True, metadata={"k": [1, {"z": None}]}, tags=["t", "t"])],
                     id="members carried without checks"),
        pytest.param([{"observation_id": "o1", "sample_id": "s1"}], id="only the required members"),
        pytest.param([{"observation_id": "o1", "sample_id": "s1", "unit_id": None, "source_id": None,
                       "sample_influence_weight": None, "notes": 1}], id="nulls and an unknown member"),
        pytest.param([["observation", None, "o1", "s1", None, None, None, None, None, None, [], None, None]],
                     id="array form, trailing members left off"),
    ],
)
def test_valid_relation_sets(with_relations, records):
    assert with_relations(records) is None


# ---------------------------------------------------------------------------
# Rules of a relation set, one fault at a time


@pytest.mark.parametrize(
    "records, message",
    [
        pytest.param([], "coordinator relation set contains no records", id="empty"),
        pytest.param([relation("o1", "s1"), relation("o1", "s2")], "duplicate coordinator observation `o1`",
                     id="duplicate observation"),
        # effective unit id: the free texts in the order unit_id, rep_id,
        # derived_unit_id, quality_flag
        pytest.param([relation("o1", "s1", unit_id="  ")], "relation `o1` has invalid unit_id", id="blank unit_id"),
        pytest.param([relation("o1", "s1", unit_id="")], "relation `o1` has invalid unit_id", id="empty unit_id"),
        pytest.param([relation("o1", "s1", unit_id="\u00a0\u2003")], "relation `o1` has invalid unit_id",
                     id="unicode white space only"),
        pytest.param([relation("o1", "s1", rep_id="a\tb")], "relation `o1` has invalid rep_id", id="tab in rep_id"),
        pytest.param([relation("o1", "s1", rep_id="a\u007f")], "relation `o1` has invalid rep_id", id="DEL"),
        pytest.param([relation("o1", "s1", derived_unit_id="x\u0085y")], "relation `o1` has invalid derived_unit_id",
                     id="C1 control"),
        pytest.param([relation("o1", "s1", quality_flag="ok\u009f")], "relation `o1` has invalid quality_flag",
                     id="last C1 control"),
        pytest.param([relation("o1", "s1", quality_flag="\u0000")], "relation `o1` has invalid quality_flag",
                     id="NUL"),
        pytest.param([relation("o1", "s1", unit_id="u", rep_id=" ", derived_unit_id="\n", quality_flag="")],
                     "relation `o1` has invalid rep_id", id="first invalid text in member order"),
        pytest.param([relation("o1", "s1", unit_level="source_sample")], "source_sample relation requires source_id",
                     id="source unit without source"),
        pytest.param([relation("o1", "s1", unit_level="combo", component_observation_ids=["o2"]), relation("o2", "s1")],
                     "combo relation requires derived_unit_id", id="combo without derived or explicit unit id"),
        # unit id uniqueness
        pytest.param([relation("o1", "s1", unit_level="physical_sample"), relation("o2", "s1", unit_level="physical_sample")],
                     "coordinator relations contain duplicate unit IDs", id="two physical units of one sample"),
        pytest.param([relation("o1", "s1", unit_level="source_sample", source_id="nir"),
                      relation("o2", "s2", unit_id="s1::nir")],
                     "coordinator relations contain duplicate unit IDs", id="derived source unit id met again"),
        pytest.param([relation("o1", "s1"), relation("o2", "s2", unit_id="o1")],
                     "coordinator relations contain duplicate unit IDs", id="explicit id equal to an observation unit"),
        # weights
        pytest.param([relation("o1", "s1", sample_influence_weight=0)],
                     "relation sample_influence_weight must be finite and positive", id="zero weight"),
        pytest.param([relation("o1", "s1", sample_influence_weight=-0.0)],
                     "relation sample_influence_weight must be finite and positive", id="negative zero weight"),
        pytest.param([relation("o1", "s1", sample_influence_weight=-1)],
                     "relation sample_influence_weight must be finite and positive", id="negative weight"),
        # combos
        pytest.param([relation("o1", "s1", unit_level="combo", unit_id="u7", component_observation_ids=["o2"]),
                      relation("o2", "s1")],
                     "combo relation has invalid identity or components", id="combo with unit_id but no derived id"),
        pytest.param([combo("c", "s1", [])], "combo relation has invalid identity or components",
                     id="combo without components"),
        pytest.param([relation("o1", "s1"), combo("c", "s1", ["o1"], origin_sample_id="s2")],
                     "combo relation has invalid identity or components", id="combo from another origin sample"),
        pytest.param([combo("c", "s1", ["c"])], "combo component is missing, repeated or belongs to another sample",
                     id="combo listing itself"),
        pytest.param([relation("o1", "s1"), combo("c", "s1", ["o1", "o1"])],
                     "combo component is missing, repeated or belongs to another sample", id="component repeated"),
        pytest.param([relation("o1", "s1"), combo("c", "s1", ["o1", "o9"])],
                     "combo component is missing, repeated or belongs to another sample", id="unknown component"),
        pytest.param([relation("o1", "s1"), relation("o2", "s2"), combo("c", "s1", ["o1", "o2"])],
                     "combo component is missing, repeated or belongs to another sample",
                     id="component of another sample"),
        pytest.param([relation("o1", "s1", component_observation_ids=["o2"]), relation("o2", "s1")],
                     "component observations require a combo relation", id="components on an observation unit"),
        pytest.param([relation("o1", "s1", unit_level="physical_sample", component_observation_ids=["o1"])],
                     "component observations require a combo relation", id="components on a physical unit"),
    ],
)
def test_relation_set_rules(relations_rule, records, message):
    relations_rule(records, message)


def test_absent_records_read_as_an_empty_set(nd, base_envelope):
    env = dict(base_envelope, coordinator_relations={})
    assert_rule(nd, nd.validate_coordinator_data_plan_envelope_json, (compact(env),),
                "coordinator relation set contains no records")


@pytest.mark.parametrize(
    "records, message",
    [
        pytest.param([relation("o1", "s1", unit_id=" "), relation("o1", "s1")], "relation `o1` has invalid unit_id",
                     id="a relation's unit id before the next one's duplicate observation"),
        pytest.param([relation("o1", "s1"), relation("o1", "s2", unit_id=" ", sample_influence_weight=0)],
                     "duplicate coordinator observation `o1`", id="duplicate observation before its other faults"),
        pytest.param([relation("o1", "s1", unit_id=" "), relation("o2", "s1", sample_influence_weight=0)],
                     "relation `o1` has invalid unit_id", id="list order decides"),
        pytest.param([relation("o1", "s1", unit_level="physical_sample", sample_influence_weight=0),
                      relation("o2", "s1", unit_level="physical_sample")],
                     "relation sample_influence_weight must be finite and positive",
                     id="weight of the first before the second's duplicate unit"),
        pytest.param([relation("o1", "s1", component_observation_ids=["x"], sample_influence_weight=-2)],
                     "relation sample_influence_weight must be finite and positive", id="weight before components"),
        pytest.param([relation("o1", "s1", unit_level="physical_sample"),
                      relation("o2", "s1", unit_level="physical_sample", rep_id="\t")],
                     "relation `o2` has invalid rep_id", id="texts before the duplicate unit check"),
    ],
)
def test_relation_set_check_order(relations_rule, records, message):
    relations_rule(records, message)


@pytest.mark.parametrize("combo_sample, other_sample", [("s1", "s2"), ("s2", "s1")])
def test_combo_components_may_sit_on_a_repeated_observation(relations_rule, combo_sample, other_sample):
    # The component o2 of the combo's sample is only found on the third
    # record, after an o2 of another sample: the combo passes and the repeat
    # of o2 is what the set reports.
    records = [combo("c", combo_sample, ["o2"]), relation("o2", other_sample), relation("o2", combo_sample)]
    relations_rule(records, "duplicate coordinator observation `o2`")


@pytest.mark.parametrize(
    "member, value",
    [
        ("unit_level", "sample"),
        ("observation_id", "o 1"),
        ("origin_sample_id", ""),
        ("component_observation_ids", ["ok", "bad id"]),
        ("sample_influence_weight", "1"),
        ("is_augmented", None),
        ("metadata", []),
    ],
)
def test_wrongly_typed_members_fail_the_reading(nd, base_envelope, member, value):
    env = dict(base_envelope, coordinator_relations={"records": [dict(relation("o1", "s1"), **{member: value})]})
    message = reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(env))
    assert " at line " not in message  # judged on the generic value: no position


def test_reading_messages_name_the_member(nd, base_envelope):
    env = dict(base_envelope, coordinator_relations={"records": [{"observation_id": "o1"}]})
    assert reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(env)) == \
        "missing field `sample_id`"
    env["coordinator_relations"] = {"records": [{"observation_id": "o1", "sample_id": "s1", "unit_level": "unit"}]}
    assert reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(env)) == (
        "unknown variant `unit`, expected one of `physical_sample`, `source_sample`, `observation`, `combo`")


def test_repeated_member_keeps_its_last_occurrence(nd, base_envelope):
    env = dict(base_envelope, coordinator_relations={"records": [relation("o1", "s1")]})
    text = compact(env).replace('"unit_id":null', '"unit_id":"  ","unit_id":null')
    assert nd.validate_coordinator_data_plan_envelope_json(text) is None
    text = compact(env).replace('"unit_id":null', '"unit_id":null,"unit_id":"  "')
    assert_rule(nd, nd.validate_coordinator_data_plan_envelope_json, (text,), "relation `o1` has invalid unit_id")


# ---------------------------------------------------------------------------
# Conversion of a sample relation table


def built_relations(nd, *rows, schema=SCHEMA):
    return built_envelope(nd, schema=schema, table=table_doc(*rows))["coordinator_relations"]["records"]


def test_conversion_orders_by_observation_and_resolves_origin_samples(nd):
    got = built_relations(
        nd,
        row("o2", "s2", source_id="nir", target_id="y", group_id="g2", repetition_id="r1"),
        row("o10", "s1", excluded=True, tags=["b", "a"], metadata={"z": 1, "a": {"k": None}}),
        aug("o1", "s9", "o2", augmentation={"transform_id": "flip", "metadata": {"m": 1}}),
    )
    assert got == [
        relation("o1", "s9", origin_sample_id="s2", is_augmented=True),
        relation("o10", "s1", excluded=True, tags=["b", "a"], metadata={"a": {"k": None}, "z": 1}),
        relation("o2", "s2", source_id="nir", target_id="y", group_id="g2", rep_id="r1"),
    ]


def test_converted_relations_are_written_in_member_order(nd):
    text = nd.build_coordinator_data_plan_envelope_json(SCHEMA, PLAN, compact(table_doc(row("o1", "s1"))))
    records = text[text.index('"coordinator_relations":') + len('"coordinator_relations":'):text.rindex(',"metadata":{}}')]
    assert records == ('{"records":[{"unit_level":"observation","unit_id":null,"observation_id":"o1","sample_id":"s1",'
                       '"source_id":null,"rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":null,'
                       '"derived_unit_id":null,"component_observation_ids":[],"sample_influence_weight":null,'
                       '"quality_flag":null,"is_augmented":false}]}')


def test_origin_chain_resolves_one_level(nd):
    got = built_relations(nd, row("o1", "s1"), aug("o2", "s1", "o1"), aug("o3", "s2", "o2"))
    assert [r["origin_sample_id"] for r in got] == [None, "s1", "s1"]


# ---------------------------------------------------------------------------
# The relation-set fingerprint, seen through a predict cohort


@pytest.fixture
def cohort_envelope(nd, base_envelope):
    """Validates a version-2 envelope carrying an inference cohort."""

    def run(cohort):
        env = dict(base_envelope, schema_version=2, predict_cohort=cohort)
        return nd.validate_coordinator_data_plan_envelope_json(compact(env))

    return run


FINGERPRINT_RECORDS = [
    relation("o2", "s1", unit_level="physical_sample", metadata={"b": 1, "a": 2.5}),
    relation("o1", "s2", source_id="nir", unit_level="source_sample", tags=["x"], excluded=True),
    relation("o3", "s3", unit_id="a-unit", sample_influence_weight=0.5, quality_flag="fine"),
    relation("o4", "s3", unit_level="combo", derived_unit_id="c", component_observation_ids=["o3"]),
]


def test_relation_fingerprint_follows_the_canonical_form(cohort_envelope):
    # Each unit level contributes its own unit id to the sort key.
    assert cohort_envelope(cohort_doc("inference", FINGERPRINT_RECORDS)) is None


def test_relation_fingerprint_ignores_record_order(cohort_envelope):
    records = FINGERPRINT_RECORDS[::-1]
    reordered_fp = relation_set_fingerprint(records)
    assert reordered_fp == relation_set_fingerprint(FINGERPRINT_RECORDS)
    assert cohort_envelope(cohort_doc("inference", records)) is None


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda rs: rs[1].update(tags=["x", "y"]), id="tags"),
        pytest.param(lambda rs: rs[0].update(metadata={"a": 2.5, "b": 2}), id="metadata value"),
        pytest.param(lambda rs: rs[2].update(quality_flag="poor"), id="quality flag"),
        pytest.param(lambda rs: rs[2].update(sample_influence_weight=0.25), id="weight"),
        pytest.param(lambda rs: rs[1].pop("excluded"), id="excluded"),
    ],
)
def test_relation_fingerprint_covers_the_members(cohort_envelope, change, nd):
    stale_fp = relation_set_fingerprint(FINGERPRINT_RECORDS)
    records = copy.deepcopy(FINGERPRINT_RECORDS)
    change(records)
    assert relation_set_fingerprint(records) != stale_fp
    cohort = cohort_doc("inference", records, relation_fp=stale_fp)
    with pytest.raises(nd.NomvikDataContractError) as info:
        cohort_envelope(cohort)
    assert str(info.value) == CONTRACT_PREFIX + "predict cohort relation fingerprint does not match relations"


def test_relation_fingerprint_of_an_invalid_set_is_its_validation_error(cohort_envelope, nd):
    records = [relation("o1", "s1"), relation("o1", "s2")]
    with pytest.raises(nd.NomvikDataContractError) as info:
        cohort_envelope(cohort_doc("inference", records, relation_fp=HEX))
    assert str(info.value) == CONTRACT_PREFIX + "duplicate coordinator observation `o1`"


# ---------------------------------------------------------------------------
# Large envelopes: built, read and checked on several threads, they must give
# what the same work gives on small ones


LARGE_ROWS = 40_000


def large_rows(n):
    """Four samples, each with its group; every fifth row augments the one
    before it; some rows excluded, tagged or with metadata."""
    rows = []
    for k in range(n):
        sample = f"s{1 + k % 4}"
        members = {"source_id": "nir", "target_id": "y", "repetition_id": f"r{k % 3}"}
        if k % 5 == 4:
            r = aug(f"o{k}", sample, f"o{k - 1}", **members)
        else:
            r = row(f"o{k}", sample, group_id=f"g{sample}", **members)
        if k % 11 == 0:
            r["excluded"] = True
        if k % 13 == 0:
            r["tags"] = ["t", f"é{k}"]
        if k % 17 == 0:
            r["metadata"] = {"k": k, "z": [1.5, None, "\u2028"]}
        rows.append(r)
    return rows


def expected_relations(rows):
    sample_of = {r["observation_id"]: r["sample_id"] for r in rows}
    out = []
    for r in sorted(rows, key=lambda r: r["observation_id"].encode()):
        out.append(relation(
            r["observation_id"], r["sample_id"], source_id=r.get("source_id"), target_id=r.get("target_id"),
            group_id=r.get("group_id"), rep_id=r.get("repetition_id"),
            origin_sample_id=sample_of[r["origin_id"]] if "origin_id" in r else None,
            is_augmented=r.get("augmented", False), excluded=r.get("excluded", False),
            metadata=r.get("metadata", {}), tags=r.get("tags", [])))
    return out


@pytest.fixture(scope="module")
def large_envelope(nd):
    rows = large_rows(LARGE_ROWS)
    table = compact(table_doc(*rows))
    text = nd.build_coordinator_data_plan_envelope_json(SCHEMA, PLAN, table)
    return rows, table, text


def test_large_envelope_is_built_as_small_ones_are(nd, large_envelope):
    rows, table, text = large_envelope
    env = json.loads(text)
    assert env["coordinator_relations"]["records"] == expected_relations(rows)
    assert env["relation_fingerprint"] == nd.sample_relation_table_fingerprint_json(table)
    head = dict(env, coordinator_relations=None, relation_fingerprint=None)
    assert head == dict(built_envelope(nd), coordinator_relations=None, relation_fingerprint=None)
    # Written as the library writes any envelope: the text read back and
    # written again is the same text.
    assert compact(env) == text


def test_large_envelope_validates(nd, large_envelope):
    assert nd.validate_coordinator_data_plan_envelope_json(large_envelope[2]) is None


def test_large_table_failure_is_the_first_rows(nd):
    rows = large_rows(LARGE_ROWS)
    rows[-1]["target_id"] = "nowhere"  # checked on the writer's side
    rows[-2]["sample_id"] = "s9"  # not augmented: an undeclared sample, one row earlier
    assert_rule(nd, nd.build_coordinator_data_plan_envelope_json, (SCHEMA, PLAN, compact(table_doc(*rows))),
                "relation references undeclared sample `s9`")


@pytest.mark.parametrize(
    "faults, message",
    [
        pytest.param({LARGE_ROWS - 1: {"observation_id": "o0"}}, "duplicate coordinator observation `o0`",
                     id="observation repeated last"),
        pytest.param({30_000: {"unit_id": "o1"}, 35_000: {"observation_id": "o0"}},
                     "coordinator relations contain duplicate unit IDs", id="unit repeated before an observation"),
        pytest.param({25_000: {"observation_id": "o0", "sample_influence_weight": -1}},
                     "duplicate coordinator observation `o0`", id="observation and weight on one record"),
        pytest.param({20_000: {"sample_influence_weight": 0}, 39_000: {"observation_id": "o0"}},
                     "relation sample_influence_weight must be finite and positive", id="weight first"),
    ],
)
def test_large_relation_set_reports_its_first_failure(nd, large_envelope, faults, message):
    env = json.loads(large_envelope[2])
    records = env["coordinator_relations"]["records"]
    for at, members in faults.items():
        records[at].update(members)
    env["relation_fingerprint"] = None
    assert_rule(nd, nd.validate_coordinator_data_plan_envelope_json, (compact(env),), message)


@pytest.mark.parametrize("at", [0, LARGE_ROWS // 2 - 1, LARGE_ROWS // 2 + 1, LARGE_ROWS - 1])
@pytest.mark.parametrize("member, value", [("is_augmented", "no"), ("unit_level", "unit"), ("sample_id", "s 1")])
def test_large_relation_set_reading_fault_reads_as_in_a_small_one(nd, base_envelope, large_envelope, at, member,
                                                                   value):
    env = json.loads(large_envelope[2])
    records = env["coordinator_relations"]["records"]
    records[at][member] = value
    small = dict(base_envelope, coordinator_relations={"records": [records[at]]})
    expected = reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(small))
    assert reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(env)) == expected
