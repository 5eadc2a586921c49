"""Model input specs and adapter registries: their JSON forms as read, the
validation rules and the order in which they are applied."""

import json

import pytest


def port(name="x", reps=("r",), types=("t",), **members):
    return {"name": name, "accepted_representations": list(reps), "accepted_types": list(types), **members}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def spec(*ports, **members):
    return compact({"ports": list(ports), **members})


def adapter(adapter_id="a", version="1", cost=1, fit_scope="stateless", **members):
    return {
        "id": adapter_id,
        "version": version,
        "input_type": "t",
        "input_representation": "r",
        "output_type": "t",
        "output_representation": "q",
        "cost": cost,
        "fit_scope": fit_scope,
        **members,
    }


def registry(*adapters):
    return compact({"adapters": list(adapters)})


def raised(nd, fn, doc):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(doc)
    return info.value


def assert_validation(err, nd, message):
    assert type(err) is nd.NomvikDataContractError
    assert str(err) == "data contract validation failed: " + message
    assert err.category == "data"
    assert err.code == "data_contract_validation"
    assert err.context == {"detail": message}


def past(doc, token):
    """The column just past the first occurrence of token (documents here are
    one line): where a fault judged on a taken token, or on a container that
    has just closed, is reported."""
    return doc.index(token) + len(token)


def assert_serialization(err, nd, message):
    assert type(err) is nd.NomvikDataCompatibilityError
    assert str(err) == "serialization error: " + message
    assert err.category == "compatibility"
    assert err.code == "serialization_error"
    assert err.context == {"detail": message}


# ---------------------------------------------------------------------------
# Model input specs


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(spec(port()), id="minimal port"),
        pytest.param(spec(port("a/b:c"), port("2.0-rc_1")), id="slash colon dot dash in names"),
        pytest.param(spec(port(reps=("r", "r"), types=("t", "t"))), id="repeated accepted entries"),
        pytest.param(spec(port(rank=None, multi_source=True, optional=True)), id="rank null and flags"),
        pytest.param(spec(port(rank=0)), id="rank zero is not judged"),
        pytest.param(spec(port(), default_fusion={"alignment": "nonsense", "x": [1, None]}), id="fusion not judged"),
        pytest.param(spec(port(), default_fusion=None), id="fusion null"),
        pytest.param(spec(port(), default_fusion=7), id="fusion any value"),
        pytest.param(spec(port(), extra={"ignored": True}), id="unknown member ignored"),
        pytest.param(spec(port("x"), port("X")), id="names compared byte for byte"),
        pytest.param(json.dumps([[["x", ["r"], ["t"], None]]]), id="array forms, rank given as null"),
        pytest.param(json.dumps([[["x", ["r"], ["t"], 2, True, False]], {"a": 1}]), id="full array forms"),
        pytest.param(" \n" + spec(port()) + "\r\n\t ", id="white space around the document"),
    ],
)
def test_valid_model_input_specs_return_none(nd, doc):
    assert nd.validate_model_input_spec_json(doc) is None


@pytest.mark.parametrize(
    "doc, message",
    [
        pytest.param(spec(), "model input spec contains no ports", id="no ports"),
        pytest.param(spec(port("a b")), "input port `a b` contains unsupported characters", id="space inside"),
        pytest.param(spec(port("   ")), "input port name is empty", id="three spaces"),
        pytest.param(spec(port("")), "input port name is empty", id="empty name"),
        pytest.param(spec(port("\u00a0\u2003")), "input port name is empty", id="unicode white space only"),
        pytest.param(spec(port(" a")), "input port ` a` contains unsupported characters", id="leading space kept"),
        pytest.param(spec(port("caf\u00e9")), "input port `caf\u00e9` contains unsupported characters", id="non-ascii"),
        pytest.param(spec(port("a+b")), "input port `a+b` contains unsupported characters", id="plus sign"),
        pytest.param(spec(port(reps=())), "input port `x` accepts no representations", id="no representations"),
        pytest.param(spec(port(types=())), "input port `x` accepts no types", id="no types"),
        pytest.param(spec(port(reps=(), types=())), "input port `x` accepts no representations",
                     id="representations judged before types"),
        pytest.param(spec(port("x"), port("y"), port("x")), "duplicate model input port `x`", id="duplicate port"),
        pytest.param(spec(port("x"), port("x", types=())), "input port `x` accepts no types",
                     id="own defects before the duplicate"),
        pytest.param(spec(port("x"), port("x"), port("a b")), "duplicate model input port `x`",
                     id="ports judged in order"),
        pytest.param(spec(port(" "), port("a b")), "input port name is empty", id="first port first"),
    ],
)
def test_model_input_spec_rules(nd, doc, message):
    assert_validation(raised(nd, nd.validate_model_input_spec_json, doc), nd, message)


@pytest.mark.parametrize(
    "doc, message, token",
    [
        pytest.param("{}", "missing field `ports`", "}", id="no ports member"),
        pytest.param('{"ports":[{"name":"x","accepted_types":["t"]}]}', "missing field `accepted_representations`",
                     "}", id="port misses a member"),
        pytest.param('{"ports":[{"accepted_types":["t"]}]}', "missing field `name`", "}",
                     id="missing members named in declaration order"),
        pytest.param('{"ports":[],"ports":[]}', "duplicate field `ports`", '[],"ports"', id="duplicate member"),
        pytest.param('{"ports":null}', "invalid type: null, expected a sequence", "null", id="ports null"),
        pytest.param('{"ports":[5]}', "invalid type: integer `5`, expected struct InputPortSpec", "5",
                     id="port not an object"),
        pytest.param('"spec"', 'invalid type: string "spec", expected struct ModelInputSpec', '"spec"',
                     id="spec not an object"),
        pytest.param("[]", "invalid length 0, expected struct ModelInputSpec with 2 elements", "]", id="empty array"),
        pytest.param('{"ports":[["x",["r"],["t"]]]}', "invalid length 3, expected struct InputPortSpec with 6 elements",
                     '["t"]]', id="array form needs the rank"),
        pytest.param(spec(port(multi_source=None)), "invalid type: null, expected a boolean", "null", id="flag null"),
        # rank is a machine word, named so in every type message; the
        # 64-bit members (an adapter's cost) say u64.
        pytest.param(spec(port(rank=1.5)), "invalid type: floating point `1.5`, expected usize", "1.5",
                     id="fractional rank"),
        pytest.param(spec(port(rank={"v": 1})), "invalid type: map, expected usize", "\"rank\":",
                     id="rank given as a map"),
        pytest.param(spec(port(rank="2")), 'invalid type: string "2", expected usize', '"2"', id="rank as text"),
        pytest.param(spec(port(rank=-1)), "invalid value: integer `-1`, expected usize", "-1", id="negative rank"),
        pytest.param(spec(port(rank=True)), "invalid type: boolean `true`, expected usize", "true",
                     id="rank as a boolean"),
        pytest.param(spec(port(reps=("a b",))), "invalid identifier `a b`: identifier contains unsupported characters",
                     '"a b"]', id="representation outside the identifier grammar"),
        pytest.param(spec(port(types=("",))), "invalid identifier ``: identifier is empty", '""]',
                     id="empty type id"),
        pytest.param(spec(port()) + "x", "trailing characters", "]}x", id="trailing text"),
    ],
)
def test_model_input_spec_reading_errors(nd, doc, message, token):
    err = raised(nd, nd.validate_model_input_spec_json, doc)
    assert_serialization(err, nd, f"{message} at line 1 column {past(doc, token)}")


def test_empty_text(nd):
    err = raised(nd, nd.validate_model_input_spec_json, "")
    assert_serialization(err, nd, "EOF while parsing a value at line 1 column 0")


def test_negative_rank_fails_to_read(nd):
    err = raised(nd, nd.validate_model_input_spec_json, spec(port(rank=-1)))
    assert type(err) is nd.NomvikDataCompatibilityError
    assert "integer `-1`" in str(err)


# ---------------------------------------------------------------------------
# Adapter registries


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param("{}", id="no adapters member"),
        pytest.param(registry(), id="empty list"),
        pytest.param("[]", id="array form, empty"),
        pytest.param(registry(adapter()), id="one adapter"),
        pytest.param(registry(adapter("b"), adapter("a")), id="two adapters"),
        pytest.param(registry(adapter(cost=0)), id="cost zero"),
        pytest.param(registry(adapter(cost=18446744073709551615)), id="largest cost"),
        pytest.param(registry(adapter("ns/x:1", version="2.0-rc_1")), id="slash and colon in id"),
        pytest.param(registry(adapter(stateful=True, fit_scope="fold_train")), id="stateful fold_train"),
        pytest.param(registry(adapter(stateful=True, fit_scope="full_train")), id="stateful full_train"),
        pytest.param(registry(adapter(stateful=True, fit_scope="inference_only")), id="stateful inference_only"),
        pytest.param(registry(adapter(fit_scope="inference_only")), id="stateless adapter, any scope"),
        pytest.param(registry(adapter(lossy=True, supervised=True)), id="lossy and supervised"),
        pytest.param(registry(adapter(deterministic=True)), id="deterministic given"),
        pytest.param(registry(adapter(params={"b": [1, {"c": None}], "a": "x"})), id="params"),
        pytest.param(
            registry({**adapter(), "output_type": "t", "output_representation": "r"}), id="input equals output"
        ),
        pytest.param(json.dumps([[["a", "1", "t", "r", "u", "q", 3, False, False, True, True, "fold_train"]]]),
                     id="array forms without params"),
    ],
)
def test_valid_registries_return_none(nd, doc):
    assert nd.validate_adapter_registry_json(doc) is None


@pytest.mark.parametrize(
    "doc, message",
    [
        pytest.param(registry(adapter("")), "adapter name is empty", id="empty id"),
        pytest.param(registry(adapter(" \t")), "adapter name is empty", id="blank id"),
        pytest.param(registry(adapter("a b")), "adapter `a b` contains unsupported characters", id="space in id"),
        pytest.param(registry(adapter("a ")), "adapter `a ` contains unsupported characters", id="trailing space"),
        pytest.param(registry(adapter(version="")), "adapter version name is empty", id="empty version"),
        pytest.param(registry(adapter(version="1 0")), "adapter version `1 0` contains unsupported characters",
                     id="space in version"),
        pytest.param(registry(adapter("a b", version="")), "adapter `a b` contains unsupported characters",
                     id="id judged before version"),
        pytest.param(registry(adapter(deterministic=False)), "adapter `a` is not deterministic",
                     id="not deterministic"),
        pytest.param(registry(adapter(deterministic=False, stateful=True)), "adapter `a` is not deterministic",
                     id="determinism judged before fit scope"),
        pytest.param(registry(adapter(stateful=True)), "stateful adapter `a` cannot use stateless fit scope",
                     id="stateful and stateless"),
        pytest.param(registry(adapter(), adapter()), "duplicate adapter id `a`", id="same adapter twice"),
        pytest.param(registry(adapter(), adapter(cost=9, fit_scope="full_train")), "duplicate adapter id `a`",
                     id="different adapters, same id"),
        pytest.param(registry(adapter(), adapter(version="")), "adapter version name is empty",
                     id="own defects before the duplicate"),
        pytest.param(registry(adapter("b"), adapter("a", deterministic=False), adapter("b")),
                     "adapter `a` is not deterministic", id="document order"),
    ],
)
def test_registry_rules(nd, doc, message):
    assert_validation(raised(nd, nd.validate_adapter_registry_json, doc), nd, message)


@pytest.mark.parametrize(
    "doc, message, token",
    [
        pytest.param(registry(adapter(fit_scope="train")),
                     "unknown variant `train`, expected one of `stateless`, `fold_train`, `full_train`, "
                     "`inference_only`", '"train"', id="unknown fit scope"),
        pytest.param(registry(adapter(cost=-1)), "invalid value: integer `-1`, expected u64", "-1", id="negative cost"),
        pytest.param(registry(adapter(cost=1.5)), "invalid type: floating point `1.5`, expected u64", "1.5",
                     id="fractional cost"),
        pytest.param(registry(adapter(cost=18446744073709551616)),
                     "invalid type: floating point `18446744073709552000.0`, expected u64", "18446744073709551616",
                     id="cost beyond 64 bits"),
        pytest.param('{"adapters":[{"version":"1","fit_scope":"stateless"}]}', "missing field `id`", "}",
                     id="missing members named in declaration order"),
        pytest.param(registry({k: v for k, v in adapter().items() if k != "cost"}), "missing field `cost`", "}",
                     id="missing cost"),
        pytest.param(registry(adapter(lossy=None)), "invalid type: null, expected a boolean", "null", id="flag null"),
        pytest.param(registry(adapter(params=[])), "invalid type: sequence, expected a map", '"params":',
                     id="params not an object"),
        pytest.param(registry({**adapter(), "input_type": "a b"}),
                     "invalid identifier `a b`: identifier contains unsupported characters", '"a b"',
                     id="type outside the identifier grammar"),
        pytest.param('{"adapters":{}}', "invalid type: map, expected a sequence", '"adapters":',
                     id="adapters not a list"),
        pytest.param('{"adapters":[["a","1","t","r","t","q",1]]}',
                     "invalid length 7, expected struct AdapterSpec with 13 elements", "1]", id="short array form"),
        pytest.param("null", "invalid type: null, expected struct AdapterRegistrySpec", "null", id="null document"),
    ],
)
def test_registry_reading_errors(nd, doc, message, token):
    err = raised(nd, nd.validate_adapter_registry_json, doc)
    assert_serialization(err, nd, f"{message} at line 1 column {past(doc, token)}")


@pytest.mark.parametrize(
    "fn, valid",
    [
        ("validate_model_input_spec_json", spec(port())),
        ("validate_adapter_registry_json", registry(adapter())),
        ("validate_data_plan_json", '{"id":"p","steps":[{"kind":"materialize","source_id":"s","fit_scope":"stateless"}],'
                                    '"output_representation":"r"}'),
    ],
)
def test_call_frame(nd, fn, valid):
    f = getattr(nd, fn)
    assert f.__text_signature__ == "(json)"
    assert f.__doc__ is None
    assert f.__name__ == fn
    with pytest.raises(TypeError) as info:
        f(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'json'"]
    with pytest.raises(TypeError) as info:
        f()
    assert str(info.value) == f"{fn}() missing 1 required positional argument: 'json'"
    assert f(json=valid) is None
    with pytest.raises(TypeError) as info:
        f(valid, json=valid)
    assert str(info.value) == f"{fn}() got multiple values for argument 'json'"


def test_registration_order(nd):
    names = nd.__all__
    mine = ["validate_model_input_spec_json", "validate_adapter_registry_json", "validate_data_plan_json"]
    positions = [names.index(n) for n in mine]
    assert positions == sorted(positions)
    assert names.index("validate_dataset_schema_json") < positions[0]
    assert positions[-1] < names.index("validate_sample_relation_table_json")
