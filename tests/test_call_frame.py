"""The call frame every exported function goes through: argument binding,
text conversion, document reading and the exceptions raised for errors."""

import json
import pathlib

import pytest


@pytest.fixture
def schema_fn(nd):
    return nd.validate_dataset_schema_json


@pytest.fixture
def pair_fn(nd):
    return nd.validate_fold_set_against_sample_relations_json


# ---------------------------------------------------------------------------
# Argument binding


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "validate_dataset_schema_json() missing 1 required positional argument: 'json'"),
        (("{}", "{}"), {}, "validate_dataset_schema_json() takes 1 positional arguments but 2 were given"),
        ((), {"text": "{}"}, "validate_dataset_schema_json() got an unexpected keyword argument 'text'"),
        (("{}",), {"json": "{}"}, "validate_dataset_schema_json() got multiple values for argument 'json'"),
    ],
)
def test_single_parameter_binding_errors(schema_fn, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        schema_fn(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (
            (),
            {},
            "validate_fold_set_against_sample_relations_json() missing 2 required positional arguments: "
            "'fold_set_json' and 'sample_relations_json'",
        ),
        (
            ("{}",),
            {},
            "validate_fold_set_against_sample_relations_json() missing 1 required positional argument: "
            "'sample_relations_json'",
        ),
        (
            ("a", "b", "c"),
            {},
            "validate_fold_set_against_sample_relations_json() takes 2 positional arguments but 3 were given",
        ),
        (
            ("a",),
            {"fold_set_json": "b"},
            "validate_fold_set_against_sample_relations_json() got multiple values for argument 'fold_set_json'",
        ),
    ],
)
def test_two_parameter_binding_errors(pair_fn, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        pair_fn(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_bind_by_name_in_any_order(pair_fn, nd):
    # Both malformed: the first parameter's document is reported, whatever
    # the order the keywords were given in.
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        pair_fn(sample_relations_json="[", fold_set_json="")
    assert str(info.value) == "serialization error: EOF while parsing a value at line 1 column 0"


class StrSub(str):
    pass


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "'int' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (b"{}", "'bytes' object is not an instance of 'str'"),
        (Outer.Inner(), "'Outer.Inner' object is not an instance of 'str'"),
    ],
)
def test_non_str_argument(schema_fn, value, message):
    with pytest.raises(TypeError) as info:
        schema_fn(value)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'json'"]


def test_str_subclass_is_accepted_as_text(schema_fn, nd):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn(StrSub(""))
    assert info.value.code == "serialization_error"


def test_lone_surrogate_raises_unicode_error_with_note(schema_fn):
    with pytest.raises(UnicodeEncodeError) as info:
        schema_fn('{"id":"\ud800"}')
    assert info.value.__notes__ == ["while processing 'json'"]


def test_later_type_error_wins_over_earlier_malformed_document(pair_fn):
    with pytest.raises(TypeError) as info:
        pair_fn("not json", 7)
    assert info.value.__notes__ == ["while processing 'sample_relations_json'"]


# ---------------------------------------------------------------------------
# Exceptions built from errors

DESCRIPTOR_MEMBERS = ["category", "code", "severity", "message", "remediation_hint", "context"]


def test_unreadable_document_raises_compatibility_error(schema_fn, nd):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn("")
    e = info.value
    assert str(e) == "serialization error: EOF while parsing a value at line 1 column 0"
    assert e.args == ("serialization error: EOF while parsing a value at line 1 column 0",)
    assert e.category == "compatibility"
    assert e.code == "serialization_error"
    assert e.severity == "error"
    assert e.remediation_hint == "Check that the JSON payload matches the supported nomvik-data contract version."
    assert e.context == {"detail": "EOF while parsing a value at line 1 column 0"}
    assert e.context_json == '{"detail":"EOF while parsing a value at line 1 column 0"}'
    descriptor = json.loads(e.descriptor_json)
    assert list(descriptor) == DESCRIPTOR_MEMBERS
    assert descriptor["message"] == str(e)
    assert e.descriptor_json == (
        '{"category":"compatibility","code":"serialization_error","severity":"error",'
        '"message":"serialization error: EOF while parsing a value at line 1 column 0",'
        '"remediation_hint":"Check that the JSON payload matches the supported nomvik-data contract version.",'
        '"context":{"detail":"EOF while parsing a value at line 1 column 0"}}'
    )


EMPTY_DOCUMENT_ERROR = "serialization error: EOF while parsing a value at line 1 column 0"
ATTRIBUTES = [
    "category", "code", "severity", "remediation_hint", "context", "context_json", "descriptor_json", "path", "offset",
]


def test_context_is_what_json_loads_makes_of_context_json(schema_fn, nd, monkeypatch):
    seen = []
    made = {"made": "by the replacement"}

    def fake_loads(text, *args, **kwargs):
        seen.append((text, args, kwargs))
        return made

    monkeypatch.setattr(json, "loads", fake_loads)
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn("")
    e = info.value
    monkeypatch.undo()
    # Called once, with the compact text and nothing else; its result is
    # the attribute itself, not a copy.
    assert seen == [('{"detail":"EOF while parsing a value at line 1 column 0"}', (), {})]
    assert e.context is made
    assert e.context_json == seen[0][0]
    assert json.loads(e.descriptor_json)["context"] == {"detail": "EOF while parsing a value at line 1 column 0"}


def _loads_raises(monkeypatch):
    def broken(text, *args, **kwargs):
        raise ValueError("loads refuses")

    monkeypatch.setattr(json, "loads", broken)


def _json_without_loads(monkeypatch):
    monkeypatch.delattr(json, "loads")


def _json_cannot_be_imported(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "json", None)


def _loads_not_callable(monkeypatch):
    monkeypatch.setattr(json, "loads", 42)


@pytest.mark.parametrize(
    "break_json", [_loads_raises, _json_without_loads, _json_cannot_be_imported, _loads_not_callable],
)
def test_a_failing_context_step_raises_the_plain_base_error(schema_fn, nd, monkeypatch, break_json):
    break_json(monkeypatch)
    with pytest.raises(nd.NomvikDataError) as info:
        schema_fn("")
    monkeypatch.undo()
    e = info.value
    # The secondary failure is dropped: the base class itself, the display
    # text as its only argument, none of the descriptor's attributes, and no
    # trace of the secondary error.
    assert type(e) is nd.NomvikDataError
    assert e.args == (EMPTY_DOCUMENT_ERROR,)
    assert [a for a in ATTRIBUTES if hasattr(e, a)] == []
    assert e.__context__ is None and e.__cause__ is None
    # The next call, with json whole again, is back to the full exception.
    with pytest.raises(nd.NomvikDataCompatibilityError) as again:
        schema_fn("")
    assert again.value.context == {"detail": "EOF while parsing a value at line 1 column 0"}


def test_the_plain_base_error_carries_the_display_text_of_a_validation_failure(nd, monkeypatch):
    schema = json.loads(open(pathlib.Path(__file__).resolve().parent.parent / "examples" / "schema.json").read())
    schema["sources"].append(dict(schema["sources"][0]))
    text = json.dumps(schema)
    with pytest.raises(nd.NomvikDataError) as full:
        nd.validate_dataset_schema_json(text)
    _loads_raises(monkeypatch)
    with pytest.raises(nd.NomvikDataError) as plain:
        nd.validate_dataset_schema_json(text)
    monkeypatch.undo()
    assert type(full.value) is not nd.NomvikDataError
    assert type(plain.value) is nd.NomvikDataError
    assert plain.value.args == (str(full.value),)
    assert str(full.value).startswith("data contract validation failed: ")


@pytest.mark.parametrize(
    "text, message",
    [
        ("[" * 100000, "invalid type: sequence, expected a string at line 1 column 1"),
        ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        ("\x00", "expected value at line 1 column 1"),
        ('{"sources":[{"tags":{"a":1e400}}]}', "number out of range at line 1 column 30"),
    ],
)
def test_reading_failures_are_compatibility_errors(schema_fn, nd, text, message):
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn(text)
    assert str(info.value) == "serialization error: " + message


def test_nesting_limit_counts_every_enclosing_level(schema_fn, nd):
    # The schema object, the sources list, a source and its free-form schema
    # map are four levels: 123 more brackets fit, the 124th does not.
    prefix = '{"sources":[{"schema":{"a":'
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn(prefix + "[" * 100000)
    assert str(info.value) == (
        f"serialization error: recursion limit exceeded at line 1 column {len(prefix) + 124}"
    )


def test_deeply_nested_unknown_member_is_skipped_without_recursion(schema_fn, nd):
    # An undeclared member is skipped whatever its depth; the document then
    # fails only for what it lacks.
    text = '{"x":' + "[" * 100000 + "]" * 100000 + "}"
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn(text)
    assert str(info.value).startswith("serialization error: missing field `")


def test_document_followed_by_white_space_is_read(schema_fn, nd):
    # Reading succeeds (the failure, if any, comes from validation, not from
    # the trailing white space).
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        schema_fn("{} \n\t\r\n ")
    assert "missing field" in str(info.value)
    assert "trailing" not in str(info.value)
