"""Where an error is: the `path` and `offset` attributes of every exception.

Reading errors carry the member or element the reader was in and the byte it
stopped at; rule failures carry the record (and member) the rule is about and
no offset.
"""

import copy
import json
import pathlib

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def example(name):
    return json.loads((EXAMPLES / name).read_text(encoding="utf-8"))


def dumps(doc):
    return json.dumps(doc, separators=(",", ":"))


def changed(name, change):
    """The example document after `change(doc)` has edited it in place."""
    doc = copy.deepcopy(example(name))
    change(doc)
    return dumps(doc)


def plan_text(nd):
    texts = [(EXAMPLES / n).read_text(encoding="utf-8")
             for n in ("schema.json", "model_input.json", "registry.json", "request.json")]
    return nd.plan_model_input_json(*texts)


def envelope(nd, change):
    doc = json.loads(nd.build_coordinator_data_plan_envelope_json(
        (EXAMPLES / "schema.json").read_text(encoding="utf-8"), plan_text(nd),
        (EXAMPLES / "relations.json").read_text(encoding="utf-8")))
    change(doc)
    return dumps(doc)


def setitem(path, value):
    """A change setting the member or element at `path` (a tuple of keys)."""
    def change(doc):
        for key in path[:-1]:
            doc = doc[key]
        doc[path[-1]] = value
    return change


def append_to(path, value):
    def change(doc):
        for key in path:
            doc = doc[key]
        doc.append(value)
    return change


def raised(nd, call, args):
    with pytest.raises(nd.NomvikDataError) as info:
        getattr(nd, call)(*args)
    return info.value


# ---- rule failures: the record and member a rule is about, no offset

def relations_with(*rows):
    return dumps({"rows": [{"observation_id": o, "sample_id": s, **extra} for o, s, extra in rows]})


def folds_with(sample_ids, *folds, **extra):
    return dumps({"id": "f", "sample_ids": sample_ids,
                  "folds": [{"fold_id": i, "train_sample_ids": t, "validation_sample_ids": v} for i, t, v in folds],
                  **extra})


SCHEMA_AXIS = ("sources", 0, "native_representation", "axes", 1)

RULES = [
    # dataset schema, from the top level down to one coordinate
    pytest.param("validate_dataset_schema_json", lambda nd: [changed("schema.json", setitem(("dataset_id",), " "))],
                 "$.dataset_id", id="schema-id"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("sample_ids",), ["a", "b", "a", "b"]))],
                 "$.sample_ids[2]", id="schema-first-repeated-sample"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("sources", 1, "id"), "nir"))],
                 "$.sources[1].id", id="schema-duplicate-source"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem((*SCHEMA_AXIS, "unit"), " "))],
                 "$.sources[0].native_representation.axes[1].unit", id="schema-axis-unit"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem((*SCHEMA_AXIS, "coordinate", "values", "step"), 0.0))],
                 "$.sources[0].native_representation.axes[1].coordinate.values.step", id="schema-grid-step"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem((*SCHEMA_AXIS, "coordinate"),
                                                            {"dtype": "categorical",
                                                             "values": {"kind": "explicit",
                                                                        "values": [f"c{k}" for k in range(699)] + [""]}}))],
                 "$.sources[0].native_representation.axes[1].coordinate.values.values[699]",
                 id="schema-explicit-coordinate"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("sources", 0, "shape_contract", "axis_sizes"),
                                                            {"wavelength": {"min": 800}}))],
                 "$.sources[0].shape_contract.axis_sizes.wavelength", id="schema-shape-contract"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("targets", "protein", "container"), ""))],
                 "$.targets.protein.container", id="schema-target"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("metadata",), {"soil moisture %": {
                     "id": "m", "type_id": "table", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
                     "container": " ", "dtype": "float64"}}))],
                 '$.metadata["soil moisture %"].container', id="schema-metadata-key-needs-quoting"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("metadata_schema", "fields", "site", "allowed_values"), []))],
                 "$.metadata_schema.fields.site.allowed_values", id="schema-metadata-field"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("groups", 0, "source_id"), "radar"))],
                 "$.groups[0].source_id", id="schema-group"),
    pytest.param("validate_dataset_schema_json",
                 lambda nd: [changed("schema.json", setitem(("folds", 0, "group_id"), "nowhere"))],
                 "$.folds[0].group_id", id="schema-fold"),
    # model input specs, registries, plans, planning
    pytest.param("validate_model_input_spec_json",
                 lambda nd: [changed("model_input.json", lambda d: d["ports"].append(dict(d["ports"][0])))],
                 "$.ports[1].name", id="model-input-duplicate-port"),
    pytest.param("validate_model_input_spec_json",
                 lambda nd: [changed("model_input.json", setitem(("ports", 0, "accepted_types"), []))],
                 "$.ports[0].accepted_types", id="model-input-port"),
    pytest.param("validate_adapter_registry_json",
                 lambda nd: [changed("registry.json", setitem(("adapters", 1, "deterministic"), False))],
                 "$.adapters[1].deterministic", id="registry-adapter"),
    pytest.param("validate_adapter_registry_json",
                 lambda nd: [changed("registry.json", lambda d: d["adapters"].append(d["adapters"][0]))],
                 f"$.adapters[{len(example('registry.json')['adapters'])}].id", id="registry-duplicate-id"),
    pytest.param("validate_data_plan_json",
                 lambda nd: [dumps({**json.loads(plan_text(nd)), "steps": []})], "$.steps", id="plan-no-steps"),
    pytest.param("validate_data_plan_json",
                 lambda nd: [dumps(_with(json.loads(plan_text(nd)), ("steps", 1, "metadata", "input"), "nowhere"))],
                 "$.steps[1].metadata.input", id="plan-step-input"),
    pytest.param("plan_model_input_json",
                 lambda nd: [*(str(p) for p in _texts("schema.json", "model_input.json", "registry.json")),
                             dumps({"id": "r", "source_ids": ["nir", "soil", "nir"]})],
                 "$.source_ids[2]", id="request-duplicate-source"),
    # sample relation tables, every family on a one-line document
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {}), ("b", "s", {}), ("a", "t", {}))],
                 "$.rows[2].observation_id", id="relations-duplicate-observation"),
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {"group_id": "g"}), ("b", "t", {}),
                                            ("c", "s", {"group_id": "h"}))],
                 "$.rows[2].group_id", id="relations-conflicting-groups-later-row"),
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {}), ("b", "s", {"augmented": True}))],
                 "$.rows[1].origin_id", id="relations-augmented-without-origin"),
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {}), ("b", "s", {"augmentation": {"transform_id": "t"}}))],
                 "$.rows[1].augmentation", id="relations-augmentation-on-plain-row"),
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {"augmented": True, "origin_id": "b",
                                                        "augmentation": {"transform_id": "t",
                                                                         "params_fingerprint": "xyz"}}),
                                            ("b", "s", {}))],
                 "$.rows[0].augmentation.params_fingerprint", id="relations-augmentation-member"),
    pytest.param("validate_sample_relation_table_json",
                 lambda nd: [relations_with(("a", "s", {}), ("b", "s", {"augmented": True, "origin_id": "zz"}),
                                            ("c", "s", {"augmented": True, "origin_id": "yy"}),
                                            ("d", "s", {"augmented": True, "origin_id": "yy"}))],
                 "$.rows[2].origin_id", id="relations-dangling-origin-first-row-naming-it"),
    pytest.param("validate_sample_relation_table_json", lambda nd: ['{"rows":[]}'], "$.rows",
                 id="relations-no-rows"),
    # fold sets
    pytest.param("validate_fold_set_json", lambda nd: [folds_with([], ("x", [], []))], "$.sample_ids",
                 id="folds-no-samples"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b"], ("x", ["a"], ["b"]), ("y", ["b"], []))],
                 "$.folds[1].validation_sample_ids", id="folds-no-validation-samples"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b"], ("x", ["a"], ["b"]), ("x", ["b"], ["a"]))],
                 "$.folds[1].fold_id", id="folds-duplicate-fold"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["a", "c", "a"], ["b"]))],
                 "$.folds[0].train_sample_ids[2]", id="folds-repeat-in-train"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["a"], ["c", "q", "b"]))],
                 "$.folds[0].validation_sample_ids[1]", id="folds-unknown-sample"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["c", "b"], ["a", "c", "b"]))],
                 "$.folds[0].validation_sample_ids[2]", id="folds-overlap-smallest-sample"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["a", "b"], ["c"]), ("y", ["a", "c"], ["b"]))],
                 "$.sample_ids[0]", id="folds-sample-never-validated"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["a"], ["c", "b"]), ("y", ["b", "c"], ["a"]),
                                        sample_groups={"a": "g", "b": "g"})],
                 "$.folds[0].validation_sample_ids[1]", id="folds-group-leak"),
    pytest.param("validate_fold_set_json",
                 lambda nd: [folds_with(["a"], ("x", [], ["a"]), sample_groups={"q": "g"})],
                 "$.sample_groups.q", id="folds-group-of-unknown-sample"),
    # fold set against relations: places in the fold set
    pytest.param("validate_fold_set_against_sample_relations_json",
                 lambda nd: [folds_with(["a", "b"], ("x", ["a"], ["b"]), ("y", ["b"], ["a"])),
                             relations_with(("o1", "a", {}), ("o2", "b", {"augmented": True, "origin_id": "o1"}))],
                 "$.folds[0].validation_sample_ids[0]", id="fold-relations-origin-leak"),
    pytest.param("validate_fold_set_against_sample_relations_json",
                 lambda nd: [folds_with(["a", "b", "c"], ("x", ["a", "c"], ["b"]), ("y", ["b"], ["a", "c"])),
                             relations_with(("o1", "a", {}), ("o2", "b", {}))],
                 "$.sample_ids[2]", id="fold-relations-sample-absent-from-relations"),
    pytest.param("validate_fold_set_against_sample_relations_json",
                 lambda nd: [folds_with(["a", "b"], ("x", ["a"], ["b"]), ("y", ["b"], ["a"])),
                             relations_with(("o1", "a", {"group_id": "g"}), ("o2", "b", {"group_id": "g"}))],
                 "$.folds[0].validation_sample_ids[0]", id="fold-relations-group-leak"),
    # envelopes
    pytest.param("validate_coordinator_data_plan_envelope_json",
                 lambda nd: [envelope(nd, setitem(("plan_fingerprint",), "0" * 64))],
                 "$.plan_fingerprint", id="envelope-fingerprint-mismatch"),
    pytest.param("validate_coordinator_data_plan_envelope_json",
                 lambda nd: [envelope(nd, setitem(("coordinator_relations", "records", 3, "sample_influence_weight"),
                                                  -1.0))],
                 "$.coordinator_relations.records[3].sample_influence_weight", id="envelope-relation-record"),
    pytest.param("validate_coordinator_data_plan_envelope_json",
                 lambda nd: [envelope(nd, setitem(("plan", "steps", 0, "source_id"), None))],
                 "$.plan.steps[0].source_id", id="envelope-plan-step"),
    pytest.param("build_coordinator_data_plan_envelope_json",
                 lambda nd: [*(str(p) for p in _texts("schema.json")), plan_text(nd),
                             relations_with(("o1", "plot-001", {}), ("o2", "plot-999", {}))],
                 "$.rows[1].sample_id", id="envelope-build-row-outside-schema"),
]


def _with(doc, path, value):
    setitem(path, value)(doc)
    return doc


def _texts(*names):
    return [(EXAMPLES / n).read_text(encoding="utf-8") for n in names]


@pytest.mark.parametrize("call, args, path", RULES)
def test_rule_failures_name_their_place(nd, call, args, path):
    error = raised(nd, call, args(nd))
    assert error.code != "serialization_error", str(error)
    assert (error.path, error.offset) == (path, None), str(error)


# ---- reading errors: the member or element the reader was in, the byte it stopped at

def at(text, marker, delta=0):
    """The byte offset of the first `marker` in `text`, moved by `delta`."""
    return text.encode("utf-8").index(marker.encode("utf-8")) + delta


READING = [
    pytest.param("validate_dataset_schema_json", "", "$", ("", 0), id="empty-text"),
    pytest.param("validate_dataset_schema_json", '{"dataset_id":"x" "sample_ids":[]}', "$.dataset_id",
                 ('"sample_ids"', 0), id="missing-comma-after-member"),
    pytest.param("validate_dataset_schema_json",
                 changed("schema.json", setitem((*SCHEMA_AXIS, "coordinate", "values", "kind"), "spiral")),
                 "$.sources[0].native_representation.axes[1].coordinate.values.kind", None,
                 id="deep-unknown-variant"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a"}]}', "$.rows[0]",
                 ("}]}", 0), id="missing-member-is-the-record"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":"s"},]}',
                 "$.rows", ("]}", 0), id="trailing-comma-is-the-array"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":"s",}]}',
                 "$.rows[0]", ("}]}", 0), id="trailing-comma-is-the-object"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":}]}',
                 "$.rows[0].sample_id", ("}]}", 0), id="value-due-at-a-closing-brace"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":"s"}]} x',
                 "$", ("x", 0), id="trailing-characters-are-the-root"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":"s","tags":["x",',
                 "$.rows[0].tags[1]", None, id="eof-in-a-list"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[{"observation_id":"a","sample_id":"s","augmented":tru}]}',
                 "$.rows[0].augmented", ("}]}", 0), id="broken-literal"),
    pytest.param("validate_sample_relation_table_json",
                 '{"rows":[{"observation_id":"a","sample_id":"s","metadata":{"x\\"y":{"\\u00e9 z":[1,2,"\\q"]}}}]}',
                 '$.rows[0].metadata["x\\"y"]["é z"][2]', ("q", 0), id="escaped-member-names"),
    pytest.param("validate_sample_relation_table_json",
                 '{"rows":[{"observation_id":"a","sample_id":"s","metadata":{"k":{"\\q":1}}}]}',
                 "$.rows[0].metadata.k", ("q", 0), id="broken-member-name-is-its-object"),
    # array forms: positions, not names
    pytest.param("validate_sample_relation_table_json", '{"rows":[["a","s",null,null,null,null,null,"yes"]]}',
                 "$.rows[0][7]", ('"]]', 0), id="record-as-array-element"),
    pytest.param("validate_sample_relation_table_json", '{"rows":[["a","s",null,null,null,null]]}',
                 "$.rows[0]", ("]]", 0), id="record-as-array-too-short"),
    pytest.param("validate_sample_relation_table_json", '[[{"observation_id":"a b","sample_id":"s"}]]',
                 "$[0][0].observation_id", None, id="document-as-array"),
    pytest.param("validate_fold_set_json", '["f",["a","b"],[["x",["a","b c"],["b"]]]]', "$[2][0][1][1]", None,
                 id="fold-set-as-arrays"),
    # every document kind
    pytest.param("validate_fold_set_json",
                 '{"id":"f","sample_ids":["a"],"folds":[],"sample_groups":{"a b":"g"}}', '$.sample_groups["a b"]',
                 None, id="fold-set-map-key"),
    pytest.param("validate_model_input_spec_json",
                 '{"ports":[{"name":"x","accepted_representations":[],"accepted_types":[],"rank":"two"}]}',
                 "$.ports[0].rank", None, id="model-input"),
    pytest.param("validate_adapter_registry_json",
                 changed("registry.json", setitem(("adapters", 2, "fit_scope"), "sometimes")),
                 "$.adapters[2].fit_scope", None, id="registry"),
    pytest.param("validate_data_plan_json", '{"id":"p","steps":[{"kind":"teleport"}],"output_representation":"x"}',
                 "$.steps[0].kind", None, id="data-plan"),
    pytest.param("validate_coordinator_data_plan_envelope_json", '{"schema_version":1,"plan":{"id":"p","steps":[}',
                 "$.plan.steps", ("}", 0), id="envelope-syntax"),
]


@pytest.mark.parametrize("call, text, path, where", READING)
def test_reading_errors_name_their_place_and_byte(nd, call, text, path, where):
    error = raised(nd, call, [text])
    assert error.code == "serialization_error"
    assert error.path == path, str(error)
    raw = text.encode("utf-8")
    if where is not None:
        assert error.offset == at(text, *where), str(error)
    # The offset is the byte the message's line and column name.
    line, column = (int(x) for x in str(error).rsplit(" at line ", 1)[1].split(" column "))
    start = raw.rfind(b"\n", 0, error.offset) + 1
    assert (raw.count(b"\n", 0, error.offset) + 1, error.offset - start + (1 if raw else 0)) == (line, column)


def test_reading_errors_of_documents_read_from_a_value_have_a_path_only(nd):
    # The envelope is read through the generic value: its members have no
    # position in the text, but the place is still known.
    text = envelope(nd, setitem(("plan", "steps", 0, "kind"), "teleport"))
    error = raised(nd, "validate_coordinator_data_plan_envelope_json", [text])
    assert (error.code, error.path, error.offset) == ("serialization_error", "$.plan.steps[0].kind", None)


def test_the_request_of_a_planning_call_is_located_too(nd):
    text = '{"id":"r","source_ids":["nir","so il"]}'
    error = raised(nd, "plan_model_input_json", [*_texts("schema.json", "model_input.json", "registry.json"), text])
    # Placed, as the message places it, once the enclosing list is closed.
    assert (error.path, error.offset) == ("$.source_ids[1]", at(text, '"]}', 1))


def test_place_is_only_added(nd):
    # The descriptor, its JSON and the message are what they were without
    # the place.
    error = raised(nd, "validate_sample_relation_table_json", ['{"rows":[]}'])
    assert json.loads(error.descriptor_json) == {
        "category": "data", "code": "data_contract_validation", "severity": "error",
        "message": "data contract validation failed: sample relation table contains no rows",
        "remediation_hint": "Fix the data contract inputs, schema, handles or coordinator request before retrying.",
        "context": {"detail": "sample relation table contains no rows"},
    }
    assert (error.path, error.offset) == ("$.rows", None)
