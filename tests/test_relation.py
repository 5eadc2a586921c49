"""Sample relation tables: reading, and the validation rules with the order in
which a table with several faults reports them."""

import json

import pytest

from documents import row, aug, table


HEX64 = "0123456789abcdef" * 4


def contract_error(nd, fn, *docs):
    with pytest.raises(nd.NomvikDataContractError) as info:
        fn(*docs)
    return info.value


# ---------------------------------------------------------------------------
# Valid tables


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param([row("o1", "s1")], id="single row"),
        pytest.param(
            [row("o1", "s1", group_id="g1"), row("o2", "s1")],
            id="later row of a grouped sample without group",
        ),
        pytest.param(
            [row("o1", "s1", group_id="g1"), row("o2", "s1", group_id="g1"), row("o3", "s2", group_id="g1")],
            id="same group repeated, group shared by samples",
        ),
        pytest.param(
            [row("o1", "s1"), aug("o2", "s1", "o1"), aug("o3", "s2", "o2")],
            id="origin chain o3 to o2 to o1",
        ),
        pytest.param(
            [aug("o3", "s1", "o1"), row("o1", "s1")],
            id="origin declared before its row",
        ),
        pytest.param(
            [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "params_fingerprint": HEX64.upper()})],
            id="upper-case params fingerprint",
        ),
        pytest.param(
            [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": " flip ", "metadata": {" k": 1}})],
            id="padded transform and key are not blank",
        ),
        pytest.param(
            [row("s1", "s1"), aug("o2", "s2", "s1")],
            id="origin text that is also a sample id, present as observation",
        ),
        pytest.param(
            [row("o1", "s1", source_id="nir", target_id="y", repetition_id="r1", excluded=True, tags=["a", "a"])],
            id="members that are carried but never checked",
        ),
        pytest.param(
            [row("o1", "s1", augmented=False, origin_id=None, augmentation=None, group_id=None)],
            id="explicit nulls and false",
        ),
        pytest.param(
            [row("o1", "s1", unknown_member={"nested": [1, 2]})],
            id="unknown member ignored",
        ),
    ],
)
def test_valid_tables_return_none(nd, rows):
    assert nd.validate_sample_relation_table_json(table(*rows)) is None


# ---------------------------------------------------------------------------
# Validation failures, one rule at a time


GOOD_AUG = {"transform_id": "flip"}

VALIDATION_CASES = [
    pytest.param([], "sample relation table contains no rows", id="no rows"),
    pytest.param([row("o1", "s1"), row("o1", "s2")], "duplicate observation id `o1`", id="duplicate observation"),
    pytest.param(
        [row("o1", "s1"), row("o1", "s1", augmented=True, group_id="g9")],
        "duplicate observation id `o1`",
        id="duplicate reported before the second row's other faults",
    ),
    pytest.param(
        [row("o1", "s1", group_id="g1"), row("o2", "s1", group_id="g2")],
        "sample `s1` appears with conflicting groups `g1` and `g2`",
        id="conflicting groups",
    ),
    pytest.param(
        [row("o1", "s1", group_id="g1"), row("o2", "s1"), row("o3", "s1", group_id="g3")],
        "sample `s1` appears with conflicting groups `g1` and `g3`",
        id="conflict with the group recorded before an ungrouped row",
    ),
    pytest.param([row("o1", "s1"), row("o2", "s1", augmented=True)], "augmented observation `o2` has no origin_id",
                 id="augmented without origin"),
    pytest.param([row("o1", "s1"), row("o2", "s1", origin_id="o1")], "non-augmented observation `o2` declares origin_id",
                 id="origin without augmented"),
    pytest.param(
        [row("o1", "s1", augmentation={"transform_id": " "})],
        "augmentation metadata transform_id is empty",
        id="non-augmented row with invalid metadata reports the metadata",
    ),
    pytest.param(
        [row("o1", "s1", augmentation=GOOD_AUG)],
        "non-augmented observation `o1` declares augmentation metadata",
        id="non-augmented row with valid metadata",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": ""})],
        "augmentation metadata transform_id is empty",
        id="empty transform",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "\u00a0\u3000\t"})],
        "augmentation metadata transform_id is empty",
        id="transform of unicode white space",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "params_fingerprint": HEX64[:63]})],
        "augmentation `flip` params_fingerprint must be a 64-character hex digest",
        id="63 hex digits",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "params_fingerprint": HEX64 + "0"})],
        "augmentation `flip` params_fingerprint must be a 64-character hex digest",
        id="65 hex digits",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": " flip", "params_fingerprint": "g" + HEX64[1:]})],
        "augmentation ` flip` params_fingerprint must be a 64-character hex digest",
        id="non-hex digit, transform quoted untrimmed",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "params_fingerprint": "é" * 32})],
        "augmentation `flip` params_fingerprint must be a 64-character hex digest",
        id="64 bytes that are not hex",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "metadata": {"": 1}})],
        "augmentation `flip` metadata contains an empty key",
        id="empty metadata key",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "metadata": {"a": 1, "  ": 2}})],
        "augmentation `flip` metadata contains an empty key",
        id="blank metadata key",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "o1", augmentation={"transform_id": "flip", "params_fingerprint": "x", "metadata": {"": 1}})],
        "augmentation `flip` params_fingerprint must be a 64-character hex digest",
        id="fingerprint checked before metadata keys",
    ),
    pytest.param([aug("o1", "s1", "o1")], "observation `o1` cannot be its own origin", id="own origin"),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "b"), aug("o3", "s1", "a")],
        "origin `a` is not present as an observation",
        id="smallest dangling origin reported",
    ),
    pytest.param(
        [row("o1", "s1"), aug("o2", "s1", "s1")],
        "origin `s1` is not present as an observation",
        id="origin naming a sample id",
    ),
    pytest.param(
        [aug("o2", "s1", "zz"), row("o3", "s1"), aug("o4", "s1", "o4")],
        "observation `o4` cannot be its own origin",
        id="row faults before dangling origins",
    ),
]


@pytest.mark.parametrize("rows, message", VALIDATION_CASES)
def test_validation_failures(nd, rows, message):
    err = contract_error(nd, nd.validate_sample_relation_table_json, table(*rows))
    assert str(err) == "data contract validation failed: " + message
    assert err.code == "data_contract_validation"
    assert err.category == "data"
    assert err.context == {"detail": message}


# Within one row the rules run in a fixed order: each case holds faults of
# two rules and expects the earlier one.
@pytest.mark.parametrize(
    "bad_row, message",
    [
        pytest.param(
            row("o2", "s1", group_id="g2", augmented=True),
            "sample `s1` appears with conflicting groups `g1` and `g2`",
            id="group conflict before missing origin",
        ),
        pytest.param(
            row("o2", "s1", origin_id="o2", augmentation={"transform_id": ""}),
            "non-augmented observation `o2` declares origin_id",
            id="origin mismatch before metadata and self origin",
        ),
        pytest.param(
            aug("o2", "s1", "o2", augmentation={"transform_id": ""}),
            "augmentation metadata transform_id is empty",
            id="metadata before self origin",
        ),
    ],
)
def test_rule_order_within_a_row(nd, bad_row, message):
    err = contract_error(nd, nd.validate_sample_relation_table_json, table(row("o1", "s1", group_id="g1"), bad_row))
    assert err.context["detail"] == message


# ---------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "missing field `rows` at line 1 column 2"),
        ('{"rows":[{"sample_id":"s1"}]}', "missing field `observation_id` at line 1 column 27"),
        ('{"rows":[{"observation_id":"o1"}]}', "missing field `sample_id` at line 1 column 32"),
        (
            '{"rows":[{"observation_id":"o1","sample_id":"s1","augmented":true,"origin_id":"o0","augmentation":{}}]}',
            "missing field `transform_id` at line 1 column 100",
        ),
        ('{"rows":[{"observation_id":"o 1","sample_id":"s1"}]}',
         "invalid identifier `o 1`: identifier contains unsupported characters at line 1 column 32"),
        ('{"rows":[{"observation_id":"o1","sample_id":"s1","sample_id":"s1"}]}',
         "duplicate field `sample_id` at line 1 column 60"),
        ('{"rows":[{"observation_id":"o1","sample_id":"s1","augmented":null}]}',
         "invalid type: null, expected a boolean at line 1 column 65"),
        ('{"rows":[["o1","s1"]]}', "invalid length 2, expected struct SampleRelation with 12 elements at line 1 column 20"),
        ('{"rows":[["o1","s1",null,null,null,null]]}',
         "invalid length 6, expected struct SampleRelation with 12 elements at line 1 column 40"),
        ('{"rows":null}', "invalid type: null, expected a sequence at line 1 column 12"),
    ],
)
def test_reading_errors(nd, text, message):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        nd.validate_sample_relation_table_json(text)
    assert str(info.value) == "serialization error: " + message
    assert info.value.code == "serialization_error"


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(["o1", "s1", None, None, None, None, None], id="up to repetition_id"),
        pytest.param(["o1", "s1", "nir", "y", "g", None, "r", False, True, {"k": 1}, ["t"], None], id="all twelve"),
    ],
)
def test_array_form_rows(nd, values):
    assert nd.validate_sample_relation_table_json(json.dumps({"rows": [values]})) is None
    assert nd.validate_sample_relation_table_json(json.dumps([[values]])) is None


def test_array_form_row_is_validated_like_an_object(nd):
    doc = json.dumps({"rows": [["o1", "s1", None, None, None, "o1", None, True]]})
    err = contract_error(nd, nd.validate_sample_relation_table_json, doc)
    assert err.context["detail"] == "observation `o1` cannot be its own origin"
