"""Dataset schemas through validate_dataset_schema_json: reading the JSON form
and every validation rule, with the message a schema gets when it breaks one
rule, or several at once."""

import json

import pytest

CONTRACT_PREFIX = "data contract validation failed: "


def dumps(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------
# Builders: each call returns a fresh, valid piece; keyword arguments replace
# or add members (None removes one).


def _with(doc, changes):
    for key, value in changes.items():
        if value is None:
            doc.pop(key, None)
        else:
            doc[key] = value
    return doc


def axis(name="sample", kind="sample", **changes):
    return _with({"name": name, "kind": kind}, changes)


def rep(rep_id="r", axes=None, **changes):
    axes = [axis()] if axes is None else axes
    doc = {"id": rep_id, "type_id": "t", "rank": len(axes), "axes": axes, "container": "ndarray"}
    return _with(doc, changes)


def coord_axis(values, dtype="numeric", ordered=True, name="wl", kind="wavelength", **changes):
    """A representation whose second axis carries the given coordinates."""
    coordinate = {"dtype": dtype, "ordered": ordered, "values": values}
    return rep(axes=[axis(), axis(name, kind, coordinate=coordinate, **changes)])


def explicit(*values):
    return {"kind": "explicit", "values": list(values)}


def grid(start=400, step=2):
    return {"kind": "regular_grid", "start": start, "step": step}


def source(source_id="nir", **changes):
    doc = {
        "id": source_id,
        "name": "NIR",
        "type_id": "dense_signal",
        "modality": "nirs",
        "native_representation": rep(),
        "sample_key": "sample_id",
        "granularity": "per_sample",
    }
    return _with(doc, changes)


def contracted(contract, representation=None):
    """A source whose native representation is held to a shape contract."""
    return source(native_representation=representation or rep(), shape_contract=contract)


def group(group_id="g", **changes):
    return _with({"id": group_id, "kind": "subject", "column": "subject_id"}, changes)


def fold(fold_id="f", **changes):
    return _with({"id": fold_id, "group_id": "g"}, changes)


def schema(**changes):
    doc = {"dataset_id": "d", "sample_ids": ["s1", "s2"], "sources": [source()]}
    return _with(doc, changes)


def with_source(**changes):
    return schema(sources=[source(**changes)])


def with_native(representation):
    return with_source(native_representation=representation)


# ---------------------------------------------------------------------------
# Assertions


@pytest.fixture
def check(nd):
    class Check:
        @staticmethod
        def passes(doc):
            text = doc if isinstance(doc, str) else dumps(doc)
            assert nd.validate_dataset_schema_json(text) is None

        @staticmethod
        def rule(doc, message):
            with pytest.raises(nd.NomvikDataContractError) as info:
                nd.validate_dataset_schema_json(dumps(doc))
            e = info.value
            assert str(e) == CONTRACT_PREFIX + message
            assert (e.category, e.code, e.severity) == ("data", "data_contract_validation", "error")
            assert e.context == {"detail": message}

        @staticmethod
        def reading(text, message):
            with pytest.raises(nd.NomvikDataCompatibilityError) as info:
                nd.validate_dataset_schema_json(text)
            assert str(info.value) == "serialization error: " + message
            assert info.value.code == "serialization_error"

    return Check


def after(text, fragment, occurrence=1):
    """' at line 1 column N' for the point just past the given occurrence of
    fragment in a one-line text."""
    start = -1
    for _ in range(occurrence):
        start = text.index(fragment, start + 1)
    return f" at line 1 column {start + len(fragment)}"


# ---------------------------------------------------------------------------
# The function itself


def test_valid_schema_returns_none(nd, check):
    check.passes(schema())
    assert nd.validate_dataset_schema_json.__text_signature__ == "(json)"


def test_full_schema_passes(check):
    doc = schema(
        sample_ids=["s1", "s2", "s3"],
        sources=[
            source("nir", native_representation=coord_axis(grid(), size=3), shape_contract={"rank": 2}),
            source("meta", name="Meta", native_representation=rep("m", container="graph_batch", axes=[])),
        ],
        targets={"y": rep("target_numeric"), "z": rep("target_numeric")},
        metadata={"block": rep("sample_metadata")},
        metadata_schema={"fields": {"site": {"kind": "categorical", "allowed_values": ["a", "b"]}}},
        groups=[group(source_id="nir")],
        folds=[fold(split_column="split")],
    )
    check.passes(doc)


# ---------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize(
    "doc",
    [
        {"dataset_id": "d", "sample_ids": ["s1"], "sources": []},
        schema(dataset_id="a b", folds=[fold("a b")], groups=[group()]),
        schema(metadata_schema=None, extra={"anything": [1, {"x": None}]}),
        with_source(extra=1, schema={"b": 1, "a": [None]}, tags={"t": "v"}),
        with_native(rep(extra="ignored")),
        schema(targets={"t2": rep(), "t1": rep()}),
        schema(metadata={"with space key": rep(), "": rep()}),
    ],
    ids=["minimal", "plain-text-ids", "undeclared-schema-member", "undeclared-source-member",
         "undeclared-representation-member", "target-keys", "metadata-keys"],
)
def test_documents_that_read_and_pass(check, doc):
    check.passes(doc)


def test_array_forms_read(check):
    # Schema, source, representation and axis as arrays, with only the
    # members the array form cannot leave off.
    text = '["d",["s1"],[["nir","n","t","m",["r","t",1,[["sample","sample",null,null]],"c",null],"k","per_group"]]]'
    check.passes(text)


def test_repeated_target_key_keeps_the_last_value(nd, check):
    bad = rep("bad", container=" ")
    good = rep("good")
    check.passes('{"dataset_id":"d","sample_ids":["s"],"sources":[],"targets":{"t":%s,"t":%s}}' % (dumps(bad), dumps(good)))
    with pytest.raises(nd.NomvikDataContractError, match="representation `bad` has an empty container"):
        nd.validate_dataset_schema_json(
            '{"dataset_id":"d","sample_ids":["s"],"sources":[],"targets":{"t":%s,"t":%s}}' % (dumps(good), dumps(bad))
        )


AXIS_KINDS = ("`sample`, `feature`, `processing`, `time`, `height`, `width`, `channel`, `node`, `edge`, "
              "`variant`, `token`, `target`, `wavelength`, `wavenumber`, `frequency`, `depth`")


@pytest.mark.parametrize(
    "doc, fragment, message",
    [
        (schema(sample_ids=["a b"]), '"a b"]',
         "invalid identifier `a b`: identifier contains unsupported characters"),
        (schema(targets={"a b": rep()}), '"a b"',
         "invalid identifier `a b`: identifier contains unsupported characters"),
        (with_native(rep(axes=[axis(label="x")])), '"label"',
         "unknown field `label`, expected one of `name`, `kind`, `unit`, `size`, `variable`, `coordinate`"),
        (with_native(rep(axes=[axis(kind="Sample")])), '"Sample"', f"unknown variant `Sample`, expected one of {AXIS_KINDS}"),
        (with_source(granularity="per_item"), '"per_item"',
         "unknown variant `per_item`, expected one of `per_sample`, `per_sample_repeated`, `per_sample_sequence`, "
         "`per_sample_set`, `per_group`, `per_target`"),
        (with_native(rep(rank=-1)), "-1", "invalid value: integer `-1`, expected u64"),
        (with_native(rep(rank=1.5)), "1.5", "invalid type: floating point `1.5`, expected u64"),
        (with_native(rep(axes=[axis(size="3")])), '"3"', 'invalid type: string "3", expected u64'),
        (schema(groups=[{"id": "g"}]), '{"id":"g"}', "missing field `kind`"),
        (with_native(rep(container=None)), '"rank":1,"axes":[{"name":"sample","kind":"sample"}]}',
         "missing field `container`"),
        (with_source(sample_key=None), '"granularity":"per_sample"}', "missing field `sample_key`"),
    ],
    ids=["sample-id", "target-key", "axis-unknown-member", "axis-kind-case", "granularity", "negative-rank",
         "fractional-rank", "string-size", "group-without-kind-and-column", "representation-container",
         "source-sample-key"],
)
def test_reading_faults(check, doc, fragment, message):
    text = dumps(doc)
    check.reading(text, message + after(text, fragment))


def test_rank_with_exponent_fails_reading(check):
    text = dumps(with_native(rep())).replace('"rank":1', '"rank":1e0')
    check.reading(text, "invalid type: floating point `1.0`, expected u64" + after(text, "1e0"))


def test_null_for_a_required_list_fails_reading(check):
    text = dumps(schema(sources=None)).replace("}", ',"sources":null}')
    check.reading(text, "invalid type: null, expected a sequence" + after(text, "null"))


@pytest.mark.parametrize(
    "representation, fragment, message",
    [
        ('["r","t",1,[{"name":"sample","kind":"sample"}],"c"]', '"c"]',
         "invalid length 5, expected struct RepresentationSpec with 9 elements"),
        ('["r","t",1,[["sample","sample",null]],"c",null]', "null]",
         "invalid length 3, expected struct AxisSpec with 6 elements"),
        ('["r","t",1,[["sample","sample",null,null,false,null,7]],"c",null]', ",7",
         "trailing characters"),
    ],
    ids=["representation-without-dtype", "axis-without-size", "axis-too-long"],
)
def test_array_form_lengths(check, representation, fragment, message):
    # Optional members that are always written ("rank", "dtype", "unit",
    # "size") must be given in the array form, as null when absent.
    text = dumps(with_native(rep())).replace(dumps(rep()), representation)
    check.reading(text, message + after(text, fragment))


# ---- coordinate values: tagged by "kind"


@pytest.mark.parametrize(
    "values, fragment, message",
    [
        ({"start": 1, "step": 2}, '"step":2}', "missing field `kind`"),
        ({"kind": "grid", "start": 1}, '"grid"', "unknown variant `grid`, expected `explicit` or `regular_grid`"),
        ({"kind": 5}, '"kind":5', "invalid type: integer `5`, expected variant identifier"),
        ([], "[]", "missing field `kind`"),
        (["linear", 1], '"linear"', "unknown variant `linear`, expected `explicit` or `regular_grid`"),
        ("grid", '"grid"', 'invalid type: string "grid", expected internally tagged enum CoordinateValues'),
    ],
    ids=["no-tag", "unknown-tag", "tag-not-string", "empty-array", "array-unknown-tag", "not-an-object"],
)
def test_coordinate_tag_faults(check, values, fragment, message):
    text = dumps(with_native(coord_axis(values, size=3)))
    check.reading(text, message + after(text, fragment))


@pytest.mark.parametrize(
    "values, message",
    [
        ({"kind": "explicit"}, "missing field `values`"),
        ({"kind": "regular_grid", "step": 1}, "missing field `start`"),
        ({"kind": "regular_grid", "start": [1], "step": 1}, "invalid type: sequence, expected f64"),
        ({"kind": "explicit", "values": {"a": 1}}, "invalid type: map, expected a sequence"),
        (["regular_grid", 1], "invalid length 1, expected struct variant CoordinateValues::RegularGrid with 2 elements"),
        (["explicit", [1], 2], "invalid length 2, expected 1 element in sequence"),
    ],
    ids=["explicit-without-values", "grid-without-start", "start-not-number", "values-not-list",
         "short-grid-array", "long-explicit-array"],
)
def test_coordinate_member_faults_are_placed_after_the_coordinate_spec(check, values, message):
    # Members are judged once the tag is known, after the values object is
    # closed; the enclosing coordinate spec then places the fault past its
    # own closing brace.
    text = dumps(with_native(coord_axis(values, size=3)))
    check.reading(text, message + after(text, dumps(values) + "}"))


@pytest.mark.parametrize(
    "values",
    [
        {"step": 2, "junk": {"a": [1]}, "start": 400, "kind": "regular_grid"},
        ["regular_grid", 400, 2],
        {"kind": "regular_grid", "start": 400.0, "step": 2.0, "values": "ignored"},
    ],
    ids=["tag-last-with-junk", "array-form", "other-variant-member-ignored"],
)
def test_coordinate_forms_that_read(check, values):
    check.passes(with_native(coord_axis(values, size=3)))


def test_repeated_coordinate_tag_fails(check):
    text = dumps(with_native(coord_axis(grid(), size=3))).replace('"kind":"regular_grid"', '"kind":"regular_grid","kind":"x"')
    # The axes' own "kind" members come first in the text.
    check.reading(text, "duplicate field `kind`" + after(text, '"kind"', occurrence=4))


# ---------------------------------------------------------------------------
# Validation: one schema per rule, breaking only that rule

RULES = [
    # the schema's own members
    ("blank-dataset-id", schema(dataset_id="   "), "dataset id must not be empty"),
    ("no-samples", schema(sample_ids=[]), "dataset schema must contain at least one sample"),
    ("duplicate-samples", schema(sample_ids=["a", "b", "a"]), "dataset schema contains duplicate sample ids"),
    ("duplicate-source", schema(sources=[source(), source()]), "duplicate source id `nir`"),
    # sources
    ("blank-source-name", with_source(name=" "), "source `nir` has an empty name"),
    ("blank-sample-key", with_source(sample_key=""), "source `nir` has an empty sample key"),
    # representations
    ("blank-container", with_native(rep(container="\t")), "representation `r` has an empty container"),
    ("no-rank-not-ragged", with_native(rep(rank=None)), "representation `r` with no rank must be ragged"),
    ("rank-mismatch", with_native(rep(rank=2, axes=[axis(), axis("a", "feature"), axis("b", "feature")])),
     "representation `r` has rank 2 but 3 axes"),
    ("no-sample-axis", with_native(rep(axes=[axis("x", "feature")])), "representation `r` has no sample axis"),
    ("bad-target", schema(targets={"y": rep("ty", axes=[axis("x", "target")])}), "representation `ty` has no sample axis"),
    ("bad-metadata", schema(metadata={"m": rep("mr", container="")}), "representation `mr` has an empty container"),
    # axes
    ("blank-axis-name", with_native(rep(axes=[axis(), axis("", "feature")])), "axis name is empty"),
    ("variable-and-sized", with_native(rep(axes=[axis(), axis("x", "feature", variable=True, size=3)])),
     "axis `x` cannot be both variable and sized"),
    ("blank-unit", with_native(rep(axes=[axis(), axis("x", "feature", unit=" ")])), "axis `x` has an empty unit"),
    # coordinates
    ("coordinates-on-variable-axis", with_native(coord_axis(explicit(1), variable=True)),
     "axis `wl` cannot carry coordinates while variable"),
    ("grid-not-numeric", with_native(coord_axis(grid(), dtype="datetime", size=3)),
     "axis `wl` regular-grid coordinates require numeric dtype"),
    ("grid-without-size", with_native(coord_axis(grid())), "axis `wl` regular-grid coordinates require a known axis size"),
    ("grid-zero-step", with_native(coord_axis(grid(step=-0.0), size=3)), "axis `wl` regular-grid step must be non-zero"),
    ("grid-unordered", with_native(coord_axis(grid(step=0.5), ordered=False, size=3)),
     "axis `wl` regular-grid coordinates are inherently ordered; set ordered=true"),
    ("empty-explicit", with_native(coord_axis(explicit())), "axis `wl` has empty explicit coordinates"),
    ("count-vs-size", with_native(coord_axis(explicit(1, 2, 3), size=4)), "axis `wl` has 3 coordinates for size 4"),
    ("numeric-not-number", with_native(coord_axis(explicit(1, "2"))), 'axis `wl` numeric coordinate `"2"` is not a finite number'),
    ("numeric-not-monotonic", with_native(coord_axis(explicit(1, 2, 2))), "axis `wl` ordered coordinates must be strictly monotonic"),
    ("categorical-empty", with_native(coord_axis(explicit("a", ""), dtype="categorical")),
     'axis `wl` categorical coordinate `""` is not a non-empty string'),
    ("categorical-duplicated", with_native(coord_axis(explicit("a", "a"), dtype="categorical")),
     "axis `wl` categorical coordinate `a` is duplicated"),
    ("datetime-not-string", with_native(coord_axis(explicit(5), dtype="datetime")),
     "axis `wl` datetime coordinate `5` is not a string"),
    ("datetime-not-canonical", with_native(coord_axis(explicit("2024-01-01"), dtype="datetime")),
     "axis `wl` datetime coordinate `2024-01-01` is not canonical RFC 3339 UTC seconds (YYYY-MM-DDThh:mm:ssZ)"),
    ("datetime-not-monotonic",
     with_native(coord_axis(explicit("2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-03T00:00:00Z"), dtype="datetime")),
     "axis `wl` ordered coordinates must be strictly monotonic"),
    # shape contracts
    ("contract-constrains-nothing", schema(sources=[contracted({"allow_ragged": False})]),
     "shape contract must constrain rank or at least one axis"),
    ("contract-blank-axis", schema(sources=[contracted({"axis_sizes": {" ": {"min": 1}}})]),
     "shape contract contains an empty axis name"),
    ("size-contract-empty", schema(sources=[contracted({"axis_sizes": {"wl": {}}})]),
     "shape contract for axis `wl` does not constrain the size"),
    ("size-contract-min-over-max", schema(sources=[contracted({"axis_sizes": {"wl": {"min": 5, "max": 3}}})]),
     "shape contract for axis `wl` has min 5 greater than max 3"),
    ("size-contract-exact-below-min", schema(sources=[contracted({"axis_sizes": {"wl": {"exact": 2, "min": 3}}})]),
     "shape contract for axis `wl` exact size 2 is below min 3"),
    ("size-contract-exact-above-max", schema(sources=[contracted({"axis_sizes": {"wl": {"exact": 9, "max": 3}}})]),
     "shape contract for axis `wl` exact size 9 is above max 3"),
    ("contract-rank-vs-none", schema(sources=[contracted({"rank": 2, "allow_ragged": True}, rep(rank=None, ragged=True))]),
     "source `nir` shape contract expects rank 2 but representation `r` has None"),
    ("contract-rank-vs-some",
     schema(sources=[contracted({"rank": 2}, rep(axes=[axis(), axis("a", "feature"), axis("b", "feature")]))]),
     "source `nir` shape contract expects rank 2 but representation `r` has Some(3)"),
    ("contract-ragged", schema(sources=[contracted({"rank": 1}, rep(ragged=True))]),
     "source `nir` shape contract does not allow ragged representation `r`"),
    ("contract-missing-axis", schema(sources=[contracted({"axis_sizes": {"wl": {"min": 1}}})]),
     "source `nir` shape contract references missing axis `wl`"),
    ("contract-size-violated",
     schema(sources=[contracted({"axis_sizes": {"wl": {"min": 200}}}, rep(axes=[axis(), axis("wl", "wavelength", size=100)]))]),
     "source `nir` axis `wl` size 100 violates shape contract"),
    ("contract-unsized-axis",
     schema(sources=[contracted({"axis_sizes": {"wl": {"min": 1}}}, rep(axes=[axis(), axis("wl", "wavelength")]))]),
     "source `nir` axis `wl` has no concrete size for shape contract"),
    # metadata schema
    ("no-metadata-fields", schema(metadata_schema={"fields": {}}), "metadata schema declares no fields"),
    ("blank-field-name", schema(metadata_schema={"fields": {"\u3000": {"kind": "string"}}}),
     "metadata schema contains an empty field name"),
    ("categorical-without-values", schema(metadata_schema={"fields": {"site": {"kind": "categorical"}}}),
     "metadata field `site` is categorical but declares no allowed_values"),
    ("blank-field-unit", schema(metadata_schema={"fields": {"mass": {"kind": "number", "unit": ""}}}),
     "metadata field `mass` has an empty unit"),
    # groups
    ("duplicate-group", schema(groups=[group(), group()]), "duplicate group id `g`"),
    ("group-unknown-source", schema(groups=[group(source_id="vis")]), "group `g` references unknown source `vis`"),
    ("blank-group-column", schema(groups=[group(column=" ")]), "group `g` has an empty column"),
    ("blank-group-metadata-key", schema(groups=[group(metadata={"": 1})]), "group `g` metadata contains an empty key"),
    # folds
    ("duplicate-fold", schema(groups=[group()], folds=[fold(), fold()]), "duplicate fold id `f`"),
    ("fold-unknown-group", schema(folds=[fold(group_id="h")]), "fold `f` references unknown group `h`"),
    ("blank-fold-id", schema(folds=[fold(" ", group_id=None, split_column="s")]), "fold id is empty"),
    ("fold-declares-nothing", schema(folds=[fold(group_id=None)]), "fold `f` declares neither group_id nor split_column"),
    ("blank-split-column", schema(folds=[fold(group_id=None, split_column="")]), "fold `f` has an empty split_column"),
    ("blank-fold-metadata-key",
     schema(folds=[fold(group_id=None, split_column="s", metadata={"\u00a0": 1})]), "fold `f` metadata contains an empty key"),
]


@pytest.mark.parametrize("doc, message", [pytest.param(d, m, id=i) for i, d, m in RULES])
def test_each_rule(check, doc, message):
    check.rule(doc, message)


def test_rule_cases_differ_from_a_valid_schema_only_where_they_break(check):
    # The table's schemas are built from valid pieces: the same builders with
    # nothing broken pass.
    check.passes(schema(groups=[group(source_id="nir", metadata={"k": 1})],
                        folds=[fold(metadata={"k": 1}), fold("f2", group_id=None, split_column="s")]))
    check.passes(with_native(coord_axis(explicit("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"), dtype="datetime")))
    check.passes(schema(sources=[contracted({"rank": 1, "axis_sizes": {"sample": {"min": 0}}},
                                            rep(axes=[axis(size=5)]))]))


# ---------------------------------------------------------------------------
# Which message a schema with several defects gets

ORDER = [
    ("container-before-rank", with_native(rep(container="", rank=None)), "representation `r` has an empty container"),
    ("no-rank-before-axes", with_native(rep(rank=None, axes=[axis("")])), "representation `r` with no rank must be ragged"),
    ("rank-before-axes", with_native(rep(rank=3, axes=[axis("")])), "representation `r` has rank 3 but 1 axes"),
    ("axes-before-sample-axis", with_native(rep(axes=[axis(" ", "feature")])), "axis name is empty"),
    ("earlier-source-defect-first", schema(sources=[source(name=""), source()]), "source `nir` has an empty name"),
    ("duplicate-before-own-defects", schema(sources=[source(), source(name="")]), "duplicate source id `nir`"),
    ("name-before-representation", with_source(name="", native_representation=rep(container="")),
     "source `nir` has an empty name"),
    ("representation-before-contract", with_source(native_representation=rep(container=""), shape_contract={}),
     "representation `r` has an empty container"),
    ("contract-itself-before-representation-fit", schema(sources=[contracted({"rank": 5, "axis_sizes": {"x": {}}})]),
     "shape contract for axis `x` does not constrain the size"),
    ("contract-rank-before-ragged", schema(sources=[contracted({"rank": 2}, rep(ragged=True))]),
     "source `nir` shape contract expects rank 2 but representation `r` has Some(1)"),
    ("contract-axes-in-key-order",
     schema(sources=[contracted({"axis_sizes": {"b": {"min": 9}, "a": {"min": 9}}},
                                rep(axes=[axis(), axis("b", "feature", size=1), axis("a", "feature", size=1)]))]),
     "source `nir` axis `a` size 1 violates shape contract"),
    ("sources-before-targets", schema(sources=[source(name="")], targets={"y": rep(container="")}),
     "source `nir` has an empty name"),
    ("targets-in-key-order", schema(targets={"b": rep("rb", container=""), "a": rep("ra", container="")}),
     "representation `ra` has an empty container"),
    ("targets-before-metadata", schema(metadata={"a": rep("rm", container="")}, targets={"z": rep("rt", container="")}),
     "representation `rt` has an empty container"),
    ("metadata-before-metadata-schema", schema(metadata={"m": rep("rm", container="")}, metadata_schema={"fields": {}}),
     "representation `rm` has an empty container"),
    ("fields-in-name-order",
     schema(metadata_schema={"fields": {"b": {"kind": "categorical"}, "a": {"kind": "number", "unit": ""}}}),
     "metadata field `a` has an empty unit"),
    ("metadata-schema-before-groups", schema(metadata_schema={"fields": {}}, groups=[group(column="")]),
     "metadata schema declares no fields"),
    ("unknown-source-before-column", schema(groups=[group(source_id="vis", column="")]),
     "group `g` references unknown source `vis`"),
    ("groups-before-folds", schema(groups=[group(column="")], folds=[fold(group_id=None)]), "group `g` has an empty column"),
    ("fold-duplicate-before-own-defects", schema(groups=[group()], folds=[fold(), fold(group_id="nope")]),
     "duplicate fold id `f`"),
    ("two-blank-fold-ids", schema(folds=[fold("", group_id=None), fold("", group_id=None)]), "fold id is empty"),
    ("fold-unknown-group-before-blank-id", schema(folds=[fold(" ", group_id="nope")]),
     "fold ` ` references unknown group `nope`"),
    ("variable-before-grid-rules", with_native(coord_axis(grid(step=0), dtype="categorical", variable=True)),
     "axis `wl` cannot carry coordinates while variable"),
    ("grid-dtype-before-size", with_native(coord_axis(grid(), dtype="categorical")),
     "axis `wl` regular-grid coordinates require numeric dtype"),
    ("grid-dtype-with-size", with_native(coord_axis(grid(), dtype="categorical", size=3)),
     "axis `wl` regular-grid coordinates require numeric dtype"),
    ("grid-zero-step-even-unordered", with_native(coord_axis(grid(step=0), ordered=False, size=3)),
     "axis `wl` regular-grid step must be non-zero"),
    ("count-before-values", with_native(coord_axis(explicit("x"), size=2)), "axis `wl` has 1 coordinates for size 2"),
    ("values-before-monotonic", with_native(coord_axis(explicit(2, 1, 3, None))),
     "axis `wl` numeric coordinate `null` is not a finite number"),
    ("categorical-in-order", with_native(coord_axis(explicit("a", "a", 5), dtype="categorical")),
     "axis `wl` categorical coordinate `a` is duplicated"),
    ("categorical-value-shown-as-json", with_native(coord_axis(explicit({"b": 1, "a": [2]}), dtype="categorical")),
     'axis `wl` categorical coordinate `{"a":[2],"b":1}` is not a non-empty string'),
    ("datetime-type-before-later-form", with_native(coord_axis(explicit("2024-01-01T00:00:00Z", 7, "x"), dtype="datetime")),
     "axis `wl` datetime coordinate `7` is not a string"),
]


@pytest.mark.parametrize("doc, message", [pytest.param(d, m, id=i) for i, d, m in ORDER])
def test_first_failure_wins(check, doc, message):
    check.rule(doc, message)


def test_references_do_not_depend_on_list_positions(check):
    # Every source is known before any group and every group before any fold.
    check.passes(schema(
        sources=[source("a"), source("b")],
        groups=[group("g1", source_id="b"), group("g2", source_id="a")],
        folds=[fold("f1", group_id="g2"), fold("f2", group_id="g1")],
    ))


# ---------------------------------------------------------------------------
# Boundaries of the individual rules


@pytest.mark.parametrize(
    "text, blank",
    [
        ("", True), ("   ", True), ("\t\n\r\x0b\x0c", True), ("\u00a0", True), ("\u3000\u2029", True),
        ("\u0085\u1680\u2000\u200a\u2028\u202f\u205f", True),
        ("a b", False), ("\u200b", False), (" x ", False), ("\u180e", False),
    ],
    ids=["empty", "spaces", "ascii-controls", "no-break-space", "ideographic-and-paragraph", "other-unicode-spaces",
         "inner-space", "zero-width-space", "padded", "mongolian-vowel-separator"],
)
def test_blank_names(check, text, blank):
    doc = schema(dataset_id=text)
    if blank:
        check.rule(doc, "dataset id must not be empty")
    else:
        check.passes(doc)
    # Names are quoted as they stand, never trimmed.
    if not blank:
        check.rule(schema(dataset_id=text, folds=[fold(text)]), f"fold `{text}` references unknown group `g`")


@pytest.mark.parametrize(
    "representation",
    [
        rep(container="graph_batch", axes=[axis("node", "node")]),
        rep(rank=None, ragged=True, axes=[axis(), axis("t", "time", variable=True)]),
        rep(rank=2, ragged=True, axes=[axis(), axis("t", "time", variable=True)]),
        rep(axes=[axis(), axis("sample", "sample"), axis("x", "feature", unit="px")], rank=3),
        rep(rank=0, axes=[], container="graph_batch"),
    ],
    ids=["graph-batch-without-sample-axis", "ragged-without-rank", "ragged-with-matching-rank",
         "repeated-axis-names", "graph-batch-without-axes"],
)
def test_representations_that_pass(check, representation):
    check.passes(with_native(representation))


def test_graph_batch_container_is_matched_exactly(check):
    check.rule(with_native(rep(container=" graph_batch", axes=[axis("n", "node")])), "representation `r` has no sample axis")


def test_representation_ids_may_repeat_within_a_schema(check):
    check.passes(schema(sources=[source("a"), source("b")], targets={"y": rep()}, metadata={"m": rep()}))


@pytest.mark.parametrize(
    "values, dtype, ordered, size",
    [
        (grid(), "numeric", True, 3),
        (grid(start=-1e300, step=-0.25), "numeric", True, 1),
        (explicit(1, 2, 3), "numeric", True, None),
        (explicit(3, 2, 1), "numeric", True, 3),
        (explicit(1, 1, 1), "numeric", False, 3),
        (explicit(5), "numeric", True, 1),
        (explicit(-1.5, 0, 18446744073709551615), "numeric", True, None),
        (explicit(" "), "categorical", False, None),
        (explicit("b", "a", "c"), "categorical", True, 3),
        (explicit("2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z"), "datetime", True, None),
        (explicit("2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"), "datetime", False, None),
        (explicit("0000-02-29T23:59:59Z", "9999-12-31T00:00:00Z"), "datetime", True, None),
    ],
    ids=["grid", "grid-descending", "unsized-explicit", "descending", "unordered-repeats", "single-value",
         "mixed-number-forms", "space-category", "categories-any-order", "leap-days", "unordered-datetimes",
         "year-bounds"],
)
def test_coordinates_that_pass(check, values, dtype, ordered, size):
    extra = {} if size is None else {"size": size}
    check.passes(with_native(coord_axis(values, dtype=dtype, ordered=ordered, **extra)))


@pytest.mark.parametrize(
    "stamp",
    [
        "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00+00:00",
        "2024-01-01t00:00:00z", "2024-00-10T00:00:00Z", "2024-13-10T00:00:00Z", "2024-01-00T00:00:00Z",
        "2024-01-01 00:00:00Z", "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z", "2024-01-01T00:00:00",
        "", "2024-01-01T00:00:0\u0661Z",
    ],
)
def test_datetime_coordinates_that_are_not_canonical(check, stamp):
    check.rule(
        with_native(coord_axis(explicit(stamp), dtype="datetime")),
        f"axis `wl` datetime coordinate `{stamp}` is not canonical RFC 3339 UTC seconds (YYYY-MM-DDThh:mm:ssZ)",
    )


@pytest.mark.parametrize(
    "values, shown",
    [((True,), "true"), ((None,), "null"), (([1],), "[1]"), (({"x": 1},), '{"x":1}'), (("1",), '"1"')],
)
def test_numeric_coordinates_that_are_not_numbers_are_shown_as_json(check, values, shown):
    check.rule(with_native(coord_axis(explicit(*values))), f"axis `wl` numeric coordinate `{shown}` is not a finite number")


@pytest.mark.parametrize(
    "values",
    [(1, 2, 2), (1, 2, 1), (2, 2), (3, 2, 2), (0, -0.0), (1, 3, 2, 4)],
    ids=["repeat-at-end", "turns-back", "equal-pair", "descending-repeat", "signed-zero", "zigzag"],
)
def test_ordered_numeric_coordinates_must_be_strictly_monotonic(check, values):
    check.rule(with_native(coord_axis(explicit(*values))), "axis `wl` ordered coordinates must be strictly monotonic")


@pytest.mark.parametrize(
    "contract, axis_spec",
    [
        ({"exact": 3, "min": 3, "max": 3}, {"size": 3}),
        ({"min": 3}, {"size": 3}),
        ({"max": 3}, {"size": 3}),
        ({"exact": 7}, {"variable": True}),
        ({"min": 200}, {"variable": True}),
    ],
    ids=["bounds-inclusive", "min-inclusive", "max-inclusive", "variable-exact", "variable-min"],
)
def test_axis_size_contracts_that_pass(check, contract, axis_spec):
    representation = rep(axes=[axis(), axis("wl", "wavelength", **axis_spec)])
    check.passes(schema(sources=[contracted({"axis_sizes": {"wl": contract}}, representation)]))


def test_contract_looks_at_the_first_axis_of_a_name(check):
    representation = rep(axes=[axis(), axis("wl", "wavelength", size=5), axis("wl", "wavelength", size=500)])
    check.passes(schema(sources=[contracted({"axis_sizes": {"wl": {"max": 10}}}, representation)]))


@pytest.mark.parametrize(
    "fields",
    [
        {"n": {"kind": "number", "allowed_values": [1, 2]}},
        {"c": {"kind": "categorical", "allowed_values": [None]}},
        {"s": {"kind": "string", "required": True, "unit": "kg", "description": ""}},
    ],
    ids=["number-with-values", "categorical-any-values", "free-description"],
)
def test_metadata_fields_that_pass(check, fields):
    check.passes(schema(metadata_schema={"fields": fields}))


def test_fold_may_declare_group_and_split_column(check):
    check.passes(schema(groups=[group()], folds=[fold(split_column="split")]))


# ---------------------------------------------------------------------------
# Size: validation stays usable on large schemas (timings live in bench/)


def test_large_schema_validates(check):
    n = 5000
    doc = schema(
        sample_ids=[f"s{k}" for k in range(n)],
        sources=[source(f"src{k}", native_representation=coord_axis(
            explicit(*[f"c{j}" for j in range(20)]), dtype="categorical", size=20)) for k in range(n)],
        groups=[group(f"g{k}", source_id=f"src{n - 1 - k}") for k in range(200)],
        folds=[fold(f"f{k}", group_id=f"g{k}") for k in range(200)],
    )
    check.passes(doc)
    doc["sample_ids"].append("s0")
    check.rule(doc, "dataset schema contains duplicate sample ids")
