"""Predict cohorts, carried by version-2 coordinator envelopes: reading (a
cohort refuses members it does not know), the member rules and the order
they are checked in, the cohort fingerprint, and the disjointness of an
external test cohort from the envelope's training relations."""

import copy

import pytest

from test_coordinator import (
    CONTRACT_PREFIX,
    HEX,
    built_envelope,
    cohort_doc,
    cohort_fingerprint,
    compact,
    reading_error,
    relation,
    row,
    table_doc,
)

# Training relations of the envelope: samples s1 and s2, and an augmented
# observation whose origin sample is s3.
TRAINING_TABLE = table_doc(row("t1", "s1"), row("t2", "s2"), row("t3", "s3"),
                           row("t4", "s9", augmented=True, origin_id="t3"))

# Cohort relations over samples c1 and c2, one of them augmented from c1.
COHORT_RELATIONS = [
    relation("p1", "c1"),
    relation("p2", "c2", source_id="nir"),
    relation("p3", "c2", origin_sample_id="c1", is_augmented=True),
]

OTHER_HEX = "fedcba9876543210" * 4


@pytest.fixture(scope="module")
def training_envelope(nd):
    return built_envelope(nd, table=TRAINING_TABLE)


@pytest.fixture
def validate(nd, training_envelope):
    """Validates a version-2 envelope carrying the cohort (and the training
    relations unless told otherwise)."""

    def run(cohort, *, training=True):
        env = copy.deepcopy(training_envelope)
        env["schema_version"] = 2
        env["predict_cohort"] = cohort
        if not training:
            env["coordinator_relations"] = None
            env["relation_fingerprint"] = None
        return nd.validate_coordinator_data_plan_envelope_json(compact(env))

    return run


@pytest.fixture
def rule(nd, validate):
    def run(cohort, message, **kw):
        with pytest.raises(nd.NomvikDataError) as info:
            validate(cohort, **kw)
        err = info.value
        assert type(err) is nd.NomvikDataContractError, (type(err), str(err))
        assert str(err) == CONTRACT_PREFIX + message
        assert err.context == {"detail": message}

    return run


def refingerprinted(cohort):
    cohort = dict(cohort)
    cohort["cohort_fingerprint"] = cohort_fingerprint(cohort)
    return cohort


# ---------------------------------------------------------------------------
# Valid cohorts


@pytest.mark.parametrize(
    "cohort",
    [
        pytest.param(cohort_doc("inference", COHORT_RELATIONS), id="inference"),
        pytest.param(cohort_doc("external_test", COHORT_RELATIONS), id="external test"),
        pytest.param(cohort_doc("inference", COHORT_RELATIONS, targets=["y2", "y1"]), id="target names keep their order"),
        pytest.param(cohort_doc("inference", COHORT_RELATIONS, data=HEX.upper()), id="upper-case data content"),
        pytest.param(cohort_doc("inference", COHORT_RELATIONS, targets=[" y", "y"]), id="padded name is another name"),
        pytest.param(cohort_doc("inference", [relation("p1", "s1")]), id="inference may share training samples"),
    ],
)
def test_valid_cohorts(validate, cohort):
    assert validate(cohort) is None


def test_inference_cohort_needs_no_training_relations(validate):
    assert validate(cohort_doc("inference", COHORT_RELATIONS), training=False) is None


def test_target_name_order_is_part_of_the_fingerprint(rule):
    # Written with y1, y2 but fingerprinted over y2, y1: the recomputed
    # fingerprint follows the order given, so the stored one no longer fits.
    stale = cohort_doc("inference", COHORT_RELATIONS, targets=["y2", "y1"])
    cohort = dict(stale, target_names=["y1", "y2"])
    rule(cohort, "predict cohort fingerprint does not match content")


def test_reordered_relations_keep_their_fingerprint_but_not_the_cohorts(rule):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    reordered = dict(cohort, relations={"records": COHORT_RELATIONS[::-1]})
    rule(reordered, "predict cohort fingerprint does not match content")


# ---------------------------------------------------------------------------
# Member rules, one fault at a time


def faulty(role="inference", **changes):
    """A cohort with members replaced after its fingerprints were computed
    (so the stored cohort fingerprint is stale, which is only reported once
    every rule passed)."""
    cohort = cohort_doc(role, COHORT_RELATIONS)
    for key, value in changes.items():
        if value is None:
            cohort.pop(key)
        else:
            cohort[key] = value
    return cohort


PHYSICAL = "predict cohort physical IDs must be nonempty, sorted and unique"
ORIGIN = "predict cohort origin IDs must be nonempty, sorted and unique"
TARGETS = "predict cohort target names must be nonempty and unique"
ROLE = "external_test requires target content; inference forbids it"
COVER = "predict cohort IDs do not cover exactly its relations"


@pytest.mark.parametrize(
    "cohort, message",
    [
        pytest.param(faulty(physical_sample_ids=["c2", "c1"]), PHYSICAL, id="physical unsorted"),
        pytest.param(faulty(physical_sample_ids=["c1", "c1", "c2"]), PHYSICAL, id="physical repeated"),
        pytest.param(faulty(physical_sample_ids=[]), PHYSICAL, id="physical empty"),
        pytest.param(faulty(origin_sample_ids=[]), ORIGIN, id="origin empty"),
        pytest.param(faulty(origin_sample_ids=["c1", "c1"]), ORIGIN, id="origin repeated"),
        pytest.param(faulty(origin_sample_ids=["b", "a"]), ORIGIN, id="origin unsorted"),
        pytest.param(faulty(target_names=[]), TARGETS, id="no targets"),
        pytest.param(faulty(target_names=["y", " "]), TARGETS, id="blank target"),
        pytest.param(faulty(target_names=["y", "\u3000"]), TARGETS, id="ideographic space target"),
        pytest.param(faulty(target_names=["y", ""]), TARGETS, id="empty target"),
        pytest.param(faulty(target_names=["y", "y"]), TARGETS, id="repeated target"),
        pytest.param(faulty(data_content_fingerprint=HEX[:63]),
                     "predict cohort data content fingerprint must be a 64-character hex digest", id="short data content"),
        pytest.param(faulty("external_test", target_content_fingerprint=HEX[:-1] + "g"),
                     "predict cohort target content fingerprint must be a 64-character hex digest",
                     id="non-hex target content"),
        pytest.param(faulty("inference", target_content_fingerprint=HEX), ROLE, id="inference with target content"),
        pytest.param(faulty("external_test", target_content_fingerprint=None), ROLE,
                     id="external test without target content"),
        pytest.param(faulty(relations={"records": []}), "coordinator relation set contains no records",
                     id="no relations"),
        pytest.param(faulty(relations={"records": [relation("p1", "c1", unit_id="\t")]}),
                     "relation `p1` has invalid unit_id", id="invalid relation"),
        pytest.param(faulty(relation_fingerprint=OTHER_HEX),
                     "predict cohort relation fingerprint does not match relations", id="stale relation fingerprint"),
        pytest.param(faulty(relation_fingerprint=cohort_doc("inference", COHORT_RELATIONS)["relation_fingerprint"].upper()),
                     "predict cohort relation fingerprint does not match relations", id="upper-case relation fingerprint"),
        pytest.param(faulty(physical_sample_ids=["c1"]), COVER, id="physical ids miss a sample"),
        pytest.param(faulty(physical_sample_ids=["c1", "c2", "c3"]), COVER, id="physical ids name an extra sample"),
        pytest.param(faulty(origin_sample_ids=["c1", "c2", "c3"]), COVER, id="origin ids name an extra sample"),
        pytest.param(faulty(origin_sample_ids=["c2"]), COVER, id="origin sample replaces own sample"),
    ],
)
def test_cohort_rules(rule, cohort, message):
    rule(cohort, message)


def test_origin_identity_is_the_origin_sample(rule, validate):
    # p3 belongs to c2 but was derived from c1: its origin identity is c1,
    # so the origin ids are c1 and c2 only through p2.
    records = [relation("p1", "c1", origin_sample_id="o"), relation("p2", "c2")]
    assert validate(cohort_doc("inference", records, origin=["c2", "o"])) is None
    rule(cohort_doc("inference", records, origin=["c1", "c2"]), COVER)


@pytest.mark.parametrize(
    "cohort, message",
    [
        pytest.param(faulty(physical_sample_ids=["c2", "c1"], origin_sample_ids=[], target_names=[]), PHYSICAL,
                     id="physical ids first"),
        pytest.param(faulty(origin_sample_ids=[], target_names=[], data_content_fingerprint="x"), ORIGIN,
                     id="origin ids before targets"),
        pytest.param(faulty(target_names=["y", "y"], data_content_fingerprint="x"), TARGETS,
                     id="targets before data content"),
        pytest.param(faulty(data_content_fingerprint="x", target_content_fingerprint="y"),
                     "predict cohort data content fingerprint must be a 64-character hex digest",
                     id="data content before target content"),
        pytest.param(faulty(target_content_fingerprint="y"),
                     "predict cohort target content fingerprint must be a 64-character hex digest",
                     id="target content form before the role rule"),
        pytest.param(faulty(target_content_fingerprint=HEX, relations={"records": []}), ROLE,
                     id="role before relations"),
        pytest.param(faulty(relations={"records": [relation("p1", "c1"), relation("p1", "c1")]},
                            relation_fingerprint=OTHER_HEX),
                     "duplicate coordinator observation `p1`", id="relations before their fingerprint"),
        pytest.param(faulty(relation_fingerprint=OTHER_HEX, physical_sample_ids=["c1"]),
                     "predict cohort relation fingerprint does not match relations",
                     id="relation fingerprint before coverage"),
        pytest.param(faulty(cohort_fingerprint="short", physical_sample_ids=[]),
                     "predict cohort fingerprint must be a 64-character hex digest",
                     id="cohort fingerprint form first of all"),
    ],
)
def test_cohort_check_order(rule, cohort, message):
    rule(cohort, message)


@pytest.mark.parametrize(
    "fingerprint, message",
    [
        pytest.param(HEX, "predict cohort fingerprint does not match content", id="another digest"),
        pytest.param(None, "predict cohort fingerprint does not match content", id="upper-case digest"),
        pytest.param(HEX + "0", "predict cohort fingerprint must be a 64-character hex digest", id="65 digits"),
        pytest.param("", "predict cohort fingerprint must be a 64-character hex digest", id="empty"),
    ],
)
def test_cohort_fingerprint(rule, fingerprint, message):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    cohort["cohort_fingerprint"] = fingerprint if fingerprint is not None else cohort["cohort_fingerprint"].upper()
    rule(cohort, message)


@pytest.mark.parametrize(
    "member, value",
    [
        ("target_names", ["y", "z"]),
        ("data_content_fingerprint", OTHER_HEX),
        ("role", "external_test"),
    ],
)
def test_cohort_fingerprint_covers_the_members(rule, validate, member, value):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    changed = dict(cohort, **{member: value})
    if member == "role":
        changed["target_content_fingerprint"] = HEX
    rule(changed, "predict cohort fingerprint does not match content")
    assert validate(refingerprinted(changed)) is None


# ---------------------------------------------------------------------------
# External tests against the training relations


@pytest.mark.parametrize(
    "records",
    [
        pytest.param([relation("p1", "s1")], id="training sample as physical sample"),
        pytest.param([relation("p1", "c1", origin_sample_id="s2")], id="training sample as origin sample"),
        pytest.param([relation("p1", "s3")], id="training origin sample as physical sample"),
        pytest.param([relation("p1", "c1", origin_sample_id="s9")], id="training augmented sample as origin"),
    ],
)
def test_external_test_overlapping_training_fails(rule, validate, records):
    rule(cohort_doc("external_test", records), "external_test cohort overlaps training physical/origin identities")
    assert validate(cohort_doc("inference", records)) is None


def test_external_test_requires_training_relations(rule):
    rule(cohort_doc("external_test", COHORT_RELATIONS), "external_test requires coordinator_relations", training=False)


def test_external_test_checks_the_training_relations(nd, training_envelope):
    env = copy.deepcopy(training_envelope)
    env.update(schema_version=2, predict_cohort=cohort_doc("external_test", COHORT_RELATIONS), relation_fingerprint=None)
    env["coordinator_relations"]["records"][1]["quality_flag"] = ""
    with pytest.raises(nd.NomvikDataContractError) as info:
        nd.validate_coordinator_data_plan_envelope_json(compact(env))
    assert str(info.value) == CONTRACT_PREFIX + "relation `t2` has invalid quality_flag"


def test_cohort_is_checked_before_the_envelope_fingerprints(nd, training_envelope):
    env = dict(training_envelope, schema_version=2, schema_fingerprint="x",
               predict_cohort=faulty(physical_sample_ids=[]))
    with pytest.raises(nd.NomvikDataContractError) as info:
        nd.validate_coordinator_data_plan_envelope_json(compact(env))
    assert str(info.value) == CONTRACT_PREFIX + PHYSICAL


# ---------------------------------------------------------------------------
# Reading


def cohort_reading_error(nd, training_envelope, cohort):
    env = dict(training_envelope, schema_version=2, predict_cohort=cohort)
    return reading_error(nd, nd.validate_coordinator_data_plan_envelope_json, compact(env))


def test_unknown_member_fails_the_reading(nd, training_envelope):
    cohort = dict(cohort_doc("inference", COHORT_RELATIONS), notes="x")
    assert cohort_reading_error(nd, training_envelope, cohort) == (
        "unknown field `notes`, expected one of `role`, `physical_sample_ids`, `origin_sample_ids`, `target_names`, "
        "`relation_fingerprint`, `relations`, `data_content_fingerprint`, `target_content_fingerprint`, "
        "`cohort_fingerprint`")


@pytest.mark.parametrize(
    "member",
    ["role", "physical_sample_ids", "origin_sample_ids", "target_names", "relation_fingerprint", "relations",
     "data_content_fingerprint", "cohort_fingerprint"],
)
def test_missing_member_fails_the_reading(nd, training_envelope, member):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    del cohort[member]
    assert cohort_reading_error(nd, training_envelope, cohort) == f"missing field `{member}`"


@pytest.mark.parametrize(
    "member, value, message",
    [
        ("role", "test", "unknown variant `test`, expected `external_test` or `inference`"),
        ("role", None, "invalid type: null, expected string or map"),
        ("physical_sample_ids", ["c 1"], None),
        ("target_names", "y", "invalid type: string \"y\", expected a sequence"),
        ("relations", "x", "invalid type: string \"x\", expected struct CoordinatorRelationSet"),
    ],
)
def test_wrongly_typed_member_fails_the_reading(nd, training_envelope, member, value, message):
    cohort = dict(cohort_doc("inference", COHORT_RELATIONS), **{member: value})
    got = cohort_reading_error(nd, training_envelope, cohort)
    if message is not None:
        assert got == message
    assert " at line " not in got


def test_null_target_content_reads_as_absent(validate):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    assert validate(dict(cohort, target_content_fingerprint=None)) is None


def test_repeated_cohort_member_keeps_the_last(nd, training_envelope):
    cohort = cohort_doc("inference", COHORT_RELATIONS)
    env = dict(training_envelope, schema_version=2, predict_cohort=cohort)
    text = compact(env).replace('"role":"inference"', '"role":"external_test","role":"inference"')
    assert text.count('"role"') == 2
    assert nd.validate_coordinator_data_plan_envelope_json(text) is None
