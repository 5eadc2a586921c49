"""Hostile input: documents built to exhaust the stack, memory or time. Each
gets its exact error (or is read correctly) without a crash, and in time and
memory proportional to its size. The largest of them (hundreds of MiB, a
hundred thousand records) are marked `complete` and run with --complete."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
SANITIZED = os.environ.get("NOMVIK_DATA_SANITIZED") == "1"
# Size of the huge string member in MiB: 256 in the normal run, the full
# gigabyte by hand with NOMVIK_DATA_HOSTILE_MB=1024.
HUGE_MB = int(os.environ.get("NOMVIK_DATA_HOSTILE_MB", "256"))
DEPTH = 1_000_000


def _example(name):
    return (EXAMPLES / name).read_text()


def _error(nd, fn, *args):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*args)
    return info.value


def _serialization(nd, fn, *args):
    e = _error(nd, fn, *args)
    assert type(e).__name__ == "NomvikDataCompatibilityError" and e.code == "serialization_error", str(e)
    return str(e)


SINGLE = [
    "validate_dataset_schema_json",
    "dataset_schema_fingerprint_json",
    "validate_model_input_spec_json",
    "validate_adapter_registry_json",
    "validate_data_plan_json",
    "data_plan_fingerprint_json",
    "validate_sample_relation_table_json",
    "sample_relation_table_fingerprint_json",
    "validate_fold_set_json",
    "fold_set_fingerprint_json",
]


# ---- a million nested brackets


@pytest.mark.parametrize("name", SINGLE)
def test_a_million_open_brackets_stop_at_the_first_misplaced_one(nd, name):
    # Every record expects a string (its first member, in array form) long
    # before any depth is reached: the reader stops within the first bytes.
    message = _serialization(nd, getattr(nd, name), "[" * DEPTH)
    m = re.fullmatch(r"serialization error: invalid type: sequence, expected a string at line 1 column (\d+)", message)
    assert m and int(m.group(1)) <= 3, message


@pytest.mark.parametrize("name", SINGLE)
def test_a_million_levels_in_an_ignored_member_are_skipped_in_one_pass(nd, name):
    # An undeclared member is skipped without recursion, one byte of
    # bookkeeping per level: the whole text is walked and the end found.
    text = '{"zz":' + '{"a":' * DEPTH
    assert _serialization(nd, getattr(nd, name), text) == (
        f"serialization error: EOF while parsing a value at line 1 column {len(text)}"
    )


@pytest.mark.parametrize("opener", ["[", '{"k":'])
def test_a_million_levels_in_metadata_hit_the_nesting_limit(nd, opener):
    # Levels: table 1, rows 2, row 3, metadata 4, so the 124th opener of the
    # value is the 128th level.
    prefix = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"k":'
    text = prefix + opener * DEPTH
    column = len(prefix) + 123 * len(opener) + 1
    for fn in (nd.validate_sample_relation_table_json, nd.sample_relation_table_fingerprint_json):
        assert _serialization(nd, fn, text) == f"serialization error: recursion limit exceeded at line 1 column {column}"


@pytest.mark.parametrize(
    "text, column",
    [("[" * DEPTH, 128), ('{"a":' * DEPTH, 636)],
    ids=["arrays", "objects"],
)
def test_an_envelope_a_million_levels_deep_hits_the_nesting_limit(nd, text, column):
    # The envelope is read through the generic value, which counts levels.
    assert _serialization(nd, nd.validate_coordinator_data_plan_envelope_json, text) == (
        f"serialization error: recursion limit exceeded at line 1 column {column}"
    )


def test_a_million_levels_in_every_argument_of_the_multi_document_calls(nd):
    deep = "[" * DEPTH
    expected = "serialization error: invalid type: sequence, expected a string at line 1 column 1"
    assert _serialization(nd, nd.plan_model_input_json, deep, deep, deep, deep) == expected
    assert _serialization(nd, nd.validate_fold_set_against_sample_relations_json, deep, deep) == expected
    assert _serialization(nd, nd.build_coordinator_data_plan_envelope_json, deep, deep, deep) == expected
    # Documents after a good one are reached and fail the same way.
    schema, spec, registry = _example("schema.json"), _example("model_input.json"), _example("registry.json")
    request = '{"id":"r","source_ids":' + deep
    message = _serialization(nd, nd.plan_model_input_json, schema, spec, registry, request)
    assert message == "serialization error: invalid type: sequence, expected a string at line 1 column 24"


# ---- a huge string member

HUGE_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    import _nomvik_data as nd

    size, kind = int(sys.argv[1]), sys.argv[2]
    fill = "a" * size
    if kind == "metadata":
        doc = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"note":"' + fill + '"}}]}'
    else:
        doc = '{"rows":[{"observation_id":"' + fill + ' ","sample_id":"s"}]}'
    del fill
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    try:
        result = nd.sample_relation_table_fingerprint_json(doc)
        outcome = "ok:" + result
    except nd.NomvikDataError as e:
        text = str(e)
        outcome = "error:" + text[:60] + "..." + text[-80:] + ":" + str(len(text))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"outcome": outcome, "extra": peak - base, "size": len(doc)}))
    """
)


def _huge(kind):
    env = dict(os.environ)
    run = subprocess.run(
        [sys.executable, "-c", HUGE_SCRIPT, str(HUGE_MB << 20), kind],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(run.stdout)


@pytest.mark.complete
def test_a_huge_free_text_member_is_read_and_fingerprinted(nd):
    got = _huge("metadata")
    assert re.fullmatch(r"ok:[0-9a-f]{64}", got["outcome"]), got["outcome"]
    # Same content, same fingerprint, whatever its size: compare with a
    # document built the same way here.
    size = HUGE_MB << 20
    doc = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"note":"' + "a" * size + '"}}]}'
    assert got["outcome"] == "ok:" + nd.sample_relation_table_fingerprint_json(doc)
    del doc
    if not SANITIZED:
        # The document is borrowed and read one row at a time, each row
        # encoded once for the digest: the member's text is held about once
        # (the sanitizer's quarantine keeps freed blocks, hence not measured
        # there).
        assert got["extra"] <= 2 * got["size"] + (64 << 20), got


@pytest.mark.complete
def test_a_huge_identifier_fails_with_the_identifier_error(nd):
    got = _huge("identifier")
    size = HUGE_MB << 20
    # The length is judged first; the message quotes the value whole, then
    # the reason and the position of the closing quote.
    assert got["outcome"].startswith("error:serialization error: invalid identifier `aaaa"), got["outcome"]
    tail = f" `: identifier is longer than 128 bytes at line 1 column {size + 30}"
    assert got["outcome"].split("...", 1)[1].rsplit(":", 1)[0].endswith(tail), got["outcome"]
    if not SANITIZED:
        # The value travels whole into every text of the error: the
        # exception's message, its context, context_json and descriptor_json
        # (which holds message and context both). Each text is built once and
        # its intermediate copy released before the next, and the core's
        # copy of the context is dropped before json.loads makes the Python
        # one: 5.0 times the value above the base at 64 and 256 MiB (see
        # bench/README.md), bounded here with one value to spare.
        assert got["extra"] <= 6 * got["size"] + (64 << 20), got


# ---- numbers with ten thousand digits

DIGITS = 10_000


@pytest.mark.parametrize(
    "number, accepted",
    [
        ("1" + "0" * DIGITS, False),  # an integer beyond every range
        ("1" + "0" * (DIGITS - 1) + ".5", False),  # a double beyond the largest finite one
        ("0." + "0" * (DIGITS - 1) + "1", True),  # underflows to zero
        ("-1e-" + "9" * DIGITS, True),  # an exponent of ten thousand digits, towards zero
        ("1e" + "9" * DIGITS, False),  # and towards infinity
        ("0." + "3" * DIGITS, True),  # more digits than a double holds: the nearest double
    ],
    ids=["integer", "huge-double", "tiny-double", "tiny-exponent", "huge-exponent", "long-fraction"],
)
def test_ten_thousand_digit_numbers_in_a_double_member(nd, number, accepted):
    schema = _example("schema.json")
    assert '"start": 1100.0' in schema
    text = schema.replace('"start": 1100.0', '"start": ' + number)
    line = schema[: schema.index('"start": 1100.0')].count("\n") + 1
    for fn in (nd.validate_dataset_schema_json, nd.dataset_schema_fingerprint_json):
        if accepted:
            fn(text)
        else:
            message = _serialization(nd, fn, text)
            m = re.fullmatch(rf"serialization error: number out of range at line {line} column (\d+)", message)
            assert m, message


def test_a_long_fraction_reads_as_its_nearest_double(nd):
    base = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"k":%s}}]}'
    long = nd.sample_relation_table_fingerprint_json(base % ("0." + "3" * DIGITS))
    short = nd.sample_relation_table_fingerprint_json(base % repr(0.3333333333333333))
    assert long == short


@pytest.mark.parametrize("sign", ["", "-"])
def test_ten_thousand_digit_integers_in_an_integer_member(nd, sign):
    schema, spec, registry = _example("schema.json"), _example("model_input.json"), _example("registry.json")
    prefix = '{"id":"r","planning_policy":{"max_hops":' + sign
    request = prefix + "9" * DIGITS + "}}"
    message = _serialization(nd, nd.plan_model_input_json, schema, spec, registry, request)
    assert message == f"serialization error: number out of range at line 1 column {len(prefix) + DIGITS}"


# ---- lone surrogates and control characters

ROW = '{"rows":[{"observation_id":"o%s","sample_id":"s"}]}'
ROW_COLUMN = len('{"rows":[{"observation_id":"o')


@pytest.mark.parametrize(
    "escape, message",
    [
        ("\\ud800", "unexpected end of hex escape"),
        ("\\ud800x", "unexpected end of hex escape"),
        ("\\udc00", "lone leading surrogate in hex escape"),
        ("\\ud800\\u0041", "lone leading surrogate in hex escape"),
        ("\\ud800\\ud800", "lone leading surrogate in hex escape"),
    ],
)
def test_escaped_lone_surrogates(nd, escape, message):
    text = ROW % escape
    got = _serialization(nd, nd.validate_sample_relation_table_json, text)
    assert re.fullmatch(rf"serialization error: {re.escape(message)} at line 1 column \d+", got), got
    # The same in free text (metadata) fails the same way.
    meta = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"k":"%s"}}]}' % escape
    got = _serialization(nd, nd.validate_sample_relation_table_json, meta)
    assert got.startswith(f"serialization error: {message} at line 1 column "), got


def test_a_python_string_with_a_lone_surrogate_is_refused_before_reading(nd):
    with pytest.raises(UnicodeEncodeError) as info:
        nd.validate_sample_relation_table_json(ROW % "\ud800")
    assert "while processing 'json'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("code", range(0x20))
def test_every_raw_control_character_in_a_string(nd, code):
    text = ROW % chr(code)
    where = "line 2 column 0" if code == 0x0A else f"line 1 column {ROW_COLUMN + 1}"
    assert _serialization(nd, nd.validate_sample_relation_table_json, text) == (
        f"serialization error: control character (\\u0000-\\u001F) found while parsing a string at {where}"
    )


@pytest.mark.parametrize("code", list(range(0x20)) + [0x7F, 0x80, 0x9F])
def test_every_escaped_control_character(nd, code):
    escape = "\\u%04x" % code
    # In an identifier: the identifier's own error, naming the character.
    got = _serialization(nd, nd.validate_sample_relation_table_json, ROW % escape)
    assert got == (
        f"serialization error: invalid identifier `o{chr(code)}`: identifier contains unsupported characters"
        f" at line 1 column {ROW_COLUMN + len(escape) + 1}"
    )
    # In free text: read as the character, and fingerprinted.
    meta = '{"rows":[{"observation_id":"o","sample_id":"s","metadata":{"k":"%s"}}]}' % escape
    nd.validate_sample_relation_table_json(meta)


# ---- duplicate members at every depth


def _objects(value, path=()):
    """Every object in a JSON value, with its path."""
    if isinstance(value, dict):
        yield path, value
        for k, v in value.items():
            yield from _objects(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from _objects(v, path + (i,))


# A value no member of these documents holds: a reader that kept it would
# either fail on it or fingerprint something else.
OTHER = "\u0000other\u0000"


def _with_duplicate(value, path, first, last):
    """The compact text of value with the first member of the object at path
    given twice: `first` at its place, then `last` at the object's end. A
    value None stands for the member's own value. Returns the text, the
    member's name and the offset of its second occurrence."""
    marker = "\u0000dup\u0000"
    target = value
    for p in path:
        target = target[p]
    name = next(iter(target))
    own = target[name]
    target[name] = own if first is None else first
    target[marker] = None
    text = json.dumps(value, separators=(",", ":"))
    del target[marker]
    target[name] = own
    # The marker member becomes the second occurrence of the first one.
    second = json.dumps(name) + ":" + json.dumps(own if last is None else last, separators=(",", ":"))
    placeholder = json.dumps(marker) + ":null"
    return text.replace(placeholder, second), name, text.index(placeholder)


def _variant(value):
    """A copy of a record's value that still reads as the same record but
    differs: its first boolean flipped or its first integer raised by one."""
    if isinstance(value, bool):
        return not value, True
    if isinstance(value, int):
        return value + 1, True
    if isinstance(value, dict):
        items = list(value.items())
        for k, (key, v) in enumerate(items):
            changed, done = _variant(v)
            if done:
                return dict(items[:k] + [(key, changed)] + items[k + 1:]), True
    return value, False


def _duplicate_cases():
    schema = json.loads(_example("schema.json"))
    return [(path, schema) for path, obj in _objects(schema) if obj]


# Members that are maps (string keys of the document's choosing, not
# declared member names): like the generic value, they keep the last of a
# repeated key. Everything else in a schema is a record.
MAPS = {"tags", "axis_sizes", "schema", "targets", "fields"}
FREE_MAPS = {"tags", "schema"}


def _generic(path):
    names = [p for p in path if isinstance(p, str)]
    if "metadata" in names or (path and path[-1] in MAPS):
        return True
    # The values of `schema` and `tags` are free-form generic values.
    return len(path) >= 2 and path[-2] in ("schema", "tags")


@pytest.mark.parametrize("path, schema", _duplicate_cases(), ids=lambda p: "/".join(map(str, p)) if isinstance(p, tuple) else "")
def test_a_duplicate_member_at_every_depth_of_a_schema(nd, path, schema):
    if _generic(path):
        # Maps and free-form values keep the last occurrence: a first one
        # that differs leaves no trace. (A map of records reads every value
        # as its record, so the first is another readable one.)
        first = OTHER
        if path[-1] in MAPS and path[-1] not in FREE_MAPS:
            target = schema
            for p in path:
                target = target[p]
            first, done = _variant(next(iter(target.values())))
            assert done, path
        text, _, _ = _with_duplicate(json.loads(json.dumps(schema)), path, first, None)
        nd.validate_dataset_schema_json(text)
        assert nd.dataset_schema_fingerprint_json(text) == nd.dataset_schema_fingerprint_json(json.dumps(schema))
        return
    # Records refuse the second occurrence as soon as its name is read,
    # whatever value it carries.
    text, name, second = _with_duplicate(json.loads(json.dumps(schema)), path, None, OTHER)
    got = _serialization(nd, nd.validate_dataset_schema_json, text)
    column = second + len(json.dumps(name))
    assert got == f"serialization error: duplicate field `{name}` at line 1 column {column}"


def test_an_envelope_keeps_the_last_of_a_duplicate_at_every_depth(nd):
    schema, spec, registry, request = (_example(n) for n in ("schema.json", "model_input.json", "registry.json", "request.json"))
    plan = nd.plan_model_input_json(schema, spec, registry, request)
    envelope = json.loads(nd.build_coordinator_data_plan_envelope_json(schema, plan))
    for path, obj in _objects(envelope):
        if not obj:
            continue
        # The envelope is read through the generic value: a first
        # occurrence that differs is overwritten by the last.
        text, _, _ = _with_duplicate(json.loads(json.dumps(envelope)), path, OTHER, None)
        nd.validate_coordinator_data_plan_envelope_json(text)
        # And the last is the one read: given the other value last, the
        # outcome is that of the envelope holding only the other value.
        text, name, _ = _with_duplicate(json.loads(json.dumps(envelope)), path, None, OTHER)
        alone = json.loads(json.dumps(envelope))
        target = alone
        for p in path:
            target = target[p]
        target[name] = OTHER
        assert _outcome(nd, nd.validate_coordinator_data_plan_envelope_json, text) == _outcome(
            nd, nd.validate_coordinator_data_plan_envelope_json, json.dumps(alone, separators=(",", ":"))
        ), (path, name)


def _outcome(nd, fn, text):
    try:
        return fn(text)
    except nd.NomvikDataError as e:
        return type(e).__name__, str(e)


# ---- a hundred thousand equal-cost adapters


def _equal_registry(count):
    registry = json.loads(_example("registry.json"))
    template = next(a for a in registry["adapters"] if a["id"] == "spectra.identity_features")
    others = [a for a in registry["adapters"] if a["id"] != "spectra.identity_features"]
    equal = []
    # Written in descending id order, so that picking the first one read
    # would be visible.
    for k in reversed(range(count)):
        a = dict(template)
        a["id"] = "equal.a%06d" % k
        equal.append(a)
    return json.dumps({"adapters": others + equal})


@pytest.fixture(scope="module")
def equal_registry():
    return _equal_registry(100_000)


@pytest.mark.complete
@pytest.mark.parametrize("ask", [True, False])
def test_a_hundred_thousand_equal_cost_adapters(nd, equal_registry, ask):
    schema, spec = _example("schema.json"), _example("model_input.json")
    nd.validate_adapter_registry_json(equal_registry)
    request = json.dumps({"id": "p", "planning_policy": {"require_user_choice_on_ambiguity": ask}})
    plan = json.loads(nd.plan_model_input_json(schema, spec, equal_registry, request))
    steps = [s for s in plan["steps"] if s["kind"] == "adapt" and s["source_id"] == "nir"]
    # The tie is broken the same way whatever the order the adapters came
    # in: the same choice as among two of them.
    small = json.loads(nd.plan_model_input_json(schema, spec, _equal_registry(2), request))
    small_steps = [s for s in small["steps"] if s["kind"] == "adapt" and s["source_id"] == "nir"]
    assert [s["adapter_id"] for s in steps] == [s["adapter_id"] for s in small_steps]
    assert [s["requires_user_choice"] for s in steps] == [s["requires_user_choice"] for s in small_steps]
    nd.validate_data_plan_json(json.dumps(plan))


# ---- relation tables where every row shares one group


def _one_group(rows):
    return json.dumps(
        {"rows": [{"observation_id": f"o{k}", "sample_id": f"s{k}", "group_id": "g"} for k in range(rows)]}
    )


def _two_folds(samples):
    ids = [f"s{k}" for k in range(samples)]
    half = samples // 2
    return json.dumps(
        {
            "id": "fs",
            "sample_ids": ids,
            "folds": [
                {"fold_id": "f1", "train_sample_ids": ids[:half], "validation_sample_ids": ids[half:]},
                {"fold_id": "f2", "train_sample_ids": ids[half:], "validation_sample_ids": ids[:half]},
            ],
        }
    )


@pytest.mark.parametrize("rows", [2, pytest.param(100_000, marks=pytest.mark.complete)])
def test_every_row_in_one_group_leaks_across_every_fold(nd, rows):
    table, folds = _one_group(rows), _two_folds(rows)
    nd.validate_sample_relation_table_json(table)
    nd.validate_fold_set_json(folds)
    assert len(nd.sample_relation_table_fingerprint_json(table)) == 64
    e = _error(nd, nd.validate_fold_set_against_sample_relations_json, folds, table)
    small = _error(nd, nd.validate_fold_set_against_sample_relations_json, _two_folds(2), _one_group(2))
    # The same verdict as for two rows: the group named once, on both sides
    # of the first fold.
    assert (type(e), e.code) == (type(small), small.code)
    assert "`g`" in str(e) and "f1" in str(e), str(e)
