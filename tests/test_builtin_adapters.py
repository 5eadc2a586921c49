"""The builtin adapter registry and the tabular model input spec: their exact
text, their agreement with the data model catalog, and planning the catalog's
representations into a numeric table through them."""

import json

import pytest


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@pytest.fixture(scope="module")
def adapters(nd):
    return json.loads(nd.builtin_adapter_registry_json())["adapters"]


@pytest.fixture(scope="module")
def catalog(nd):
    return {r["id"]: r for r in json.loads(nd.builtin_representations_json())}


def test_tabular_spec_text(nd):
    text = nd.tabular_numeric_model_input_spec_json()
    assert text == (
        '{"ports":[{"name":"x","accepted_representations":["tabular_numeric"],"accepted_types":["table"],'
        '"rank":2,"multi_source":true,"optional":false}],"default_fusion":null}'
    )
    assert nd.validate_model_input_spec_json(text) is None


def test_registry_first_entry_text(nd):
    text = nd.builtin_adapter_registry_json()
    assert text.startswith(
        '{"adapters":[{"id":"spectra.flatten","version":"1.0.0","input_type":"dense_signal",'
        '"input_representation":"signal_with_processings","output_type":"table",'
        '"output_representation":"tabular_numeric","cost":10,"lossy":false,"supervised":false,"stateful":false,'
        '"deterministic":true,"fit_scope":"stateless","params":{}},{"id":"spectra.identity_features",'
    )
    assert text.endswith('"fit_scope":"stateless","params":{}}]}')
    assert nd.validate_adapter_registry_json(text) is None


# id: input (type, representation), output (type, representation), cost,
# lossy, stateful, fit scope; in registry order.
TABLE = ("table", "tabular_numeric")
ROWS = [
    ("spectra.flatten", ("dense_signal", "signal_with_processings"), TABLE, 10, False, False, "stateless"),
    ("spectra.identity_features", ("dense_signal", "signal_1d"), TABLE, 5, False, False, "stateless"),
    ("spectra.raman_flatten", ("dense_signal", "raman_signal"), TABLE, 8, False, False, "stateless"),
    ("spectra.ftir_flatten", ("dense_signal", "ftir_signal"), TABLE, 8, False, False, "stateless"),
    ("features.blocks.flatten", ("multi_block", "feature_block_set"), TABLE, 5, False, False, "stateless"),
    ("weather.aggregate", ("time_series", "climate_series_mv"), TABLE, 20, True, False, "stateless"),
    ("series.aggregate", ("time_series", "series_mv"), TABLE, 20, True, False, "stateless"),
    ("genotype.dosage", ("genotype_matrix", "variant_matrix"), ("genotype_matrix", "dosage_matrix"), 8, False, False,
     "stateless"),
    ("genotype.pca", ("genotype_matrix", "dosage_matrix"), TABLE, 30, True, True, "fold_train"),
    ("tabular.encoder", ("table", "tabular_mixed"), TABLE, 15, False, True, "fold_train"),
    ("image.channel_stats", ("image_rgb", "rgb_image"), TABLE, 25, True, False, "stateless"),
    ("image.gray_stats", ("gray_image", "gray_image"), TABLE, 20, True, False, "stateless"),
    ("image.multichannel_stats", ("multichannel_image", "mc_image"), TABLE, 30, True, False, "stateless"),
    ("image.multispectral_stats", ("multichannel_image", "multispectral_image"), TABLE, 30, True, False,
     "stateless"),
    ("image.embedding", ("image_rgb", "rgb_image"), TABLE, 60, True, True, "fold_train"),
    ("image.raw_tensor_chw", ("image_rgb", "rgb_image"), ("multichannel_image", "mc_image"), 5, False, False,
     "stateless"),
    ("hsi.spatial_mean", ("hyperspectral_cube", "cube_hwb"), ("dense_signal", "signal_1d"), 20, True, False,
     "stateless"),
    ("hsi.flatten", ("hyperspectral_cube", "cube_hwb"), TABLE, 80, False, False, "stateless"),
    ("mask.area_features", ("label_mask", "segmentation_mask"), TABLE, 15, True, False, "stateless"),
    ("mask.roi_area_features", ("label_mask", "roi_mask"), TABLE, 10, True, False, "stateless"),
    ("metadata.encoder", ("metadata", "sample_metadata"), TABLE, 15, True, True, "fold_train"),
    ("ms.bin_to_table", ("mass_spec", "mass_spectrum"), TABLE, 25, True, False, "stateless"),
    ("text.embedding", ("text", "text_raw"), TABLE, 50, True, True, "fold_train"),
    ("text.bag_of_tokens", ("text", "text_token_ids"), TABLE, 35, True, False, "stateless"),
]


def test_registry_rows(adapters):
    got = [(a["id"], (a["input_type"], a["input_representation"]), (a["output_type"], a["output_representation"]),
            a["cost"], a["lossy"], a["stateful"], a["fit_scope"]) for a in adapters]
    assert got == ROWS
    # The members every builtin adapter shares, in their written order.
    for a in adapters:
        assert list(a) == ["id", "version", "input_type", "input_representation", "output_type",
                           "output_representation", "cost", "lossy", "supervised", "stateful", "deterministic",
                           "fit_scope", "params"]
        assert (a["version"], a["supervised"], a["deterministic"], a["params"]) == ("1.0.0", False, True, {})


def test_endpoints_are_catalog_representations(adapters, catalog):
    for a in adapters:
        for type_id, rep in [(a["input_type"], a["input_representation"]),
                             (a["output_type"], a["output_representation"])]:
            assert catalog[rep]["type_id"] == type_id, a["id"]
    starts = {a["input_representation"] for a in adapters}
    assert starts.isdisjoint({"tabular_numeric", "target_numeric", "target_categorical", "target_numeric_matrix",
                              "target_categorical_matrix"})


@pytest.mark.parametrize("fn", ["builtin_adapter_registry_json", "tabular_numeric_model_input_spec_json"])
def test_catalog_functions(nd, fn):
    f = getattr(nd, fn)
    assert f() == f()
    assert f.__text_signature__ == "()"
    with pytest.raises(TypeError):
        f("x")
    with pytest.raises(TypeError):
        f(json="x")


def test_registration_order(nd):
    names = list(nd.__all__)
    order = ["builtin_representations_json", "builtin_adapter_registry_json",
             "tabular_numeric_model_input_spec_json", "validate_dataset_schema_json"]
    assert [n for n in names if n in order] == order
    order = ["validate_adapter_registry_json", "plan_model_input_json", "validate_data_plan_json"]
    assert [n for n in names if n in order] == order
    assert nd.plan_model_input_json.__text_signature__ == (
        "(schema_json, model_input_json, adapter_registry_json, request_json)")


# ---------------------------------------------------------------------------
# Planning the catalog into a numeric table.


def source_of(catalog, rep, sid=None):
    r = catalog[rep]
    return {"id": sid or rep, "name": rep, "type_id": r["type_id"], "modality": "m", "native_representation": r,
            "sample_key": "sample_id", "granularity": "per_sample"}


def plan_catalog(nd, catalog, reps, **policy):
    schema = compact({"dataset_id": "catalog", "sample_ids": ["a", "b"],
                      "sources": [source_of(catalog, rep) for rep in reps]})
    req = compact({"id": "to-table", "planning_policy": policy})
    return nd.plan_model_input_json(schema, nd.tabular_numeric_model_input_spec_json(),
                                    nd.builtin_adapter_registry_json(), req)


def chains(plan):
    out = {}
    for step in plan["steps"]:
        if step["kind"] == "materialize":
            out[step["source_id"]] = []
        elif step["kind"] == "adapt":
            out[step["source_id"]].append(step["adapter_id"])
    return out


# The chain from each catalog representation to the numeric table, without
# and with lossy and stateful adapters allowed. None: no chain.
CHAINS = {
    "signal_1d": (["spectra.identity_features"], ["spectra.identity_features"]),
    "signal_with_processings": (["spectra.flatten"], ["spectra.flatten"]),
    "raman_signal": (["spectra.raman_flatten"], ["spectra.raman_flatten"]),
    "ftir_signal": (["spectra.ftir_flatten"], ["spectra.ftir_flatten"]),
    "tabular_numeric": ([], []),
    "tabular_mixed": (None, ["tabular.encoder"]),
    "feature_block_set": (["features.blocks.flatten"], ["features.blocks.flatten"]),
    "series_mv": (None, ["series.aggregate"]),
    "climate_series_mv": (None, ["weather.aggregate"]),
    "variant_matrix": (None, ["genotype.dosage", "genotype.pca"]),
    "dosage_matrix": (None, ["genotype.pca"]),
    # Channel statistics (lossy, 25) beat the channel-first tensor plus
    # multichannel statistics (5 + lossy 30) and the stateful embedding.
    "rgb_image": (None, ["image.channel_stats"]),
    "gray_image": (None, ["image.gray_stats"]),
    "mc_image": (None, ["image.multichannel_stats"]),
    "multispectral_image": (None, ["image.multispectral_stats"]),
    # Flattening (80) beats the lossy spatial mean into a spectrum.
    "cube_hwb": (["hsi.flatten"], ["hsi.flatten"]),
    "segmentation_mask": (None, ["mask.area_features"]),
    "roi_mask": (None, ["mask.roi_area_features"]),
    "sample_metadata": (None, ["metadata.encoder"]),
    "target_numeric": (None, None),
    "target_categorical": (None, None),
    "target_numeric_matrix": (None, None),
    "target_categorical_matrix": (None, None),
    "mass_spectrum": (None, ["ms.bin_to_table"]),
    "text_raw": (None, ["text.embedding"]),
    "text_token_ids": (None, ["text.bag_of_tokens"]),
}


@pytest.mark.parametrize("permissive", [False, True], ids=["default policy", "lossy and stateful allowed"])
def test_whole_catalog_to_table(nd, catalog, permissive):
    assert set(CHAINS) == set(catalog)
    policy = {"allow_lossy": True, "allow_stateful": True} if permissive else {}
    text = plan_catalog(nd, catalog, list(catalog), **policy)
    plan = json.loads(text)
    expected = {rep: pair[permissive] for rep, pair in CHAINS.items() if pair[permissive] is not None}
    assert chains(plan) == expected
    # Sources in id order, one align over every branch, then the join.
    assert list(chains(plan)) == sorted(expected)
    assert [s["kind"] for s in plan["steps"][-2:]] == ["align", "join"]
    assert plan["output_representation"] == "tabular_numeric"
    assert plan["issues"] == []
    # Stateful adapters carry their fold-train scope into the steps.
    scopes = {s["adapter_id"]: s["fit_scope"] for s in plan["steps"] if s["kind"] == "adapt"}
    assert all(scopes[a] == "fold_train" for a in ("genotype.pca", "tabular.encoder", "metadata.encoder",
                                                   "text.embedding") if a in scopes)
    assert nd.validate_data_plan_json(text) is None


@pytest.mark.parametrize(
    "rep, policy, chain",
    [
        # Without the direct flattening the cube goes through a spectrum.
        ("cube_hwb", {"allow_lossy": True, "forbidden_adapters": ["hsi.flatten"]},
         ["hsi.spatial_mean", "spectra.identity_features"]),
        ("cube_hwb", {"allow_lossy": True, "forbidden_adapters": ["hsi.flatten"], "max_hops": 1}, None),
        ("rgb_image", {"allow_lossy": True, "forbidden_adapters": ["image.channel_stats"]},
         ["image.raw_tensor_chw", "image.multichannel_stats"]),
        ("rgb_image", {"allow_lossy": True, "allow_stateful": True,
                       "forbidden_adapters": ["image.channel_stats", "image.raw_tensor_chw"]}, ["image.embedding"]),
        ("variant_matrix", {"allow_lossy": True}, None),
        ("variant_matrix", {"allow_stateful": True}, None),
    ],
)
def test_catalog_chains_under_policy(nd, catalog, rep, policy, chain):
    if chain is None:
        with pytest.raises(nd.NomvikDataContractError) as info:
            plan_catalog(nd, catalog, [rep], **policy)
        assert str(info.value) == (
            "data contract validation failed: no source can satisfy required model input port `x`")
        return
    assert chains(json.loads(plan_catalog(nd, catalog, [rep], **policy))) == {rep: chain}


def test_nir_and_mixed_table_plan_bytes(nd, catalog):
    text = plan_catalog(nd, catalog, ["tabular_mixed", "signal_1d"], allow_stateful=True)
    assert text == (
        '{"id":"to-table","steps":['
        '{"kind":"materialize","source_id":"signal_1d","adapter_id":null,"input_representation":null,'
        '"output_representation":"signal_1d","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"output":"src:signal_1d"}},'
        '{"kind":"adapt","source_id":"signal_1d","adapter_id":"spectra.identity_features",'
        '"input_representation":"signal_1d","output_representation":"tabular_numeric","fit_scope":"stateless",'
        '"requires_user_choice":false,"metadata":{"adapter_params":{},"adapter_version":"1.0.0",'
        '"input":"src:signal_1d","output":"step:adapt:0"}},'
        '{"kind":"materialize","source_id":"tabular_mixed","adapter_id":null,"input_representation":null,'
        '"output_representation":"tabular_mixed","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"output":"src:tabular_mixed"}},'
        '{"kind":"adapt","source_id":"tabular_mixed","adapter_id":"tabular.encoder",'
        '"input_representation":"tabular_mixed","output_representation":"tabular_numeric",'
        '"fit_scope":"fold_train","requires_user_choice":false,"metadata":{"adapter_params":{},'
        '"adapter_version":"1.0.0","input":"src:tabular_mixed","output":"step:adapt:1"}},'
        '{"kind":"align","source_id":null,"adapter_id":null,"input_representation":"tabular_numeric",'
        '"output_representation":"tabular_numeric","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"alignment":"inner","inputs":["step:adapt:0","step:adapt:1"],"output":"step:align:0"}},'
        '{"kind":"join","source_id":null,"adapter_id":null,"input_representation":"tabular_numeric",'
        '"output_representation":"tabular_numeric","fit_scope":"stateless","requires_user_choice":false,'
        '"metadata":{"inputs":["step:align:0"],"output":"port:x"}}],'
        '"output_representation":"tabular_numeric","issues":[]}'
    )
    assert nd.validate_data_plan_json(text) is None


def test_target_source_alone_cannot_feed_table(nd, catalog):
    with pytest.raises(nd.NomvikDataContractError) as info:
        plan_catalog(nd, catalog, ["target_numeric"], allow_lossy=True, allow_stateful=True)
    assert info.value.context == {"detail": "no source can satisfy required model input port `x`"}
