"""The builtin catalog of data models and representations, as returned by
builtin_data_models_json and builtin_representations_json."""

import json

import pytest

# key, modality, representation id, in catalog order
MODELS = [
    ("nirs.signal_1d", "nirs", "signal_1d"),
    ("nirs.signal_with_processings", "nirs", "signal_with_processings"),
    ("spectroscopy.raman_signal", "raman", "raman_signal"),
    ("spectroscopy.ftir_signal", "ftir", "ftir_signal"),
    ("tabular.numeric", "tabular", "tabular_numeric"),
    ("tabular.mixed", "tabular", "tabular_mixed"),
    ("features.block_set", "multi_block", "feature_block_set"),
    ("series.multivariate", "time_series", "series_mv"),
    ("climate.series_multivariate", "climate", "climate_series_mv"),
    ("genotype.variant_matrix", "genotype", "variant_matrix"),
    ("genotype.dosage_matrix", "genotype", "dosage_matrix"),
    ("image.rgb", "image", "rgb_image"),
    ("image.gray", "image", "gray_image"),
    ("image.multichannel", "image", "mc_image"),
    ("image.multispectral", "image", "multispectral_image"),
    ("hyperspectral.cube", "hyperspectral", "cube_hwb"),
    ("image.segmentation_mask", "image_mask", "segmentation_mask"),
    ("image.roi_mask", "image_mask", "roi_mask"),
    ("metadata.sample", "metadata", "sample_metadata"),
    ("target.numeric", "target", "target_numeric"),
    ("target.categorical", "target", "target_categorical"),
    ("target.numeric_matrix", "target", "target_numeric_matrix"),
    ("target.categorical_matrix", "target", "target_categorical_matrix"),
    ("mass_spec.spectrum", "mass_spec", "mass_spectrum"),
    ("text.raw", "text", "text_raw"),
    ("text.token_ids", "text", "text_token_ids"),
]

# id: (type, axes, container, dtype, ragged, signal type). An axis is
# "name:kind", optionally followed by " unit=U", " size=N", " variable".
HW = ("height:height unit=px", "width:width unit=px")
REPRESENTATIONS = {
    "signal_1d": ("dense_signal", ("sample:sample", "wavelength:wavelength unit=nm"), "ndarray", "float64", False, "unknown"),
    "signal_with_processings": ("dense_signal", ("sample:sample", "processing:processing", "wavelength:wavelength unit=nm"),
                                "ndarray", "float64", False, "unknown"),
    "raman_signal": ("dense_signal", ("sample:sample", "wavenumber:wavenumber unit=cm^-1"), "ndarray", "float64", False, "unknown"),
    "ftir_signal": ("dense_signal", ("sample:sample", "wavenumber:wavenumber unit=cm^-1"), "ndarray", "float64", False, "unknown"),
    "tabular_numeric": ("table", ("sample:sample", "feature:feature"), "dataframe", "float64", False, None),
    "tabular_mixed": ("table", ("sample:sample", "column:feature"), "dataframe", None, False, None),
    "feature_block_set": ("multi_block", ("sample:sample", "block:feature", "feature:feature variable"),
                          "feature_block_set", "float64", True, None),
    "series_mv": ("time_series", ("sample:sample", "time:time variable", "variable:feature"), "ndarray", "float64", True, None),
    "climate_series_mv": ("time_series", ("sample:sample", "time:time variable", "variable:feature"), "ndarray", "float64",
                          True, None),
    "variant_matrix": ("genotype_matrix", ("sample:sample", "variant:variant"), "ndarray", "int8", False, None),
    "dosage_matrix": ("genotype_matrix", ("sample:sample", "variant:variant"), "ndarray", "float32", False, None),
    "rgb_image": ("image_rgb", ("sample:sample", *HW, "channel:channel size=3"), "ndarray", "uint8", False, None),
    "gray_image": ("gray_image", ("sample:sample", *HW), "ndarray", "uint8", False, None),
    "mc_image": ("multichannel_image", ("sample:sample", *HW, "channel:channel"), "ndarray", "float32", False, None),
    "multispectral_image": ("multichannel_image", ("sample:sample", *HW, "band:channel"), "ndarray", "float32", False, None),
    "cube_hwb": ("hyperspectral_cube", ("sample:sample", *HW, "band:wavelength unit=nm"), "ndarray", "float32", False, None),
    "segmentation_mask": ("label_mask", ("sample:sample", *HW), "ndarray", "int32", False, None),
    "roi_mask": ("label_mask", ("sample:sample", *HW), "ndarray", "bool", False, None),
    "sample_metadata": ("metadata", ("sample:sample", "field:feature"), "dataframe", None, False, None),
    "target_numeric": ("target", ("sample:sample",), "array", "float64", False, None),
    "target_categorical": ("target", ("sample:sample",), "array", "string", False, None),
    "target_numeric_matrix": ("target", ("sample:sample", "target:target"), "array", "float64", False, None),
    "target_categorical_matrix": ("target", ("sample:sample", "target:target"), "array", "string", False, None),
    "mass_spectrum": ("mass_spec", ("sample:sample", "mz:feature unit=m/z variable"), "ragged_array", "float64", True, None),
    "text_raw": ("text", ("sample:sample",), "list", "string", True, None),
    "text_token_ids": ("text", ("sample:sample", "token:token variable"), "ragged_array", "int32", True, None),
}


def expected_axis(text):
    head, *options = text.split(" ")
    name, kind = head.split(":")
    axis = {"name": name, "kind": kind, "unit": None, "size": None, "variable": False}
    for option in options:
        if option == "variable":
            axis["variable"] = True
        else:
            key, value = option.split("=")
            axis[key] = int(value) if key == "size" else value
    return axis


def expected_representation(rep_id):
    type_id, axes, container, dtype, ragged, signal = REPRESENTATIONS[rep_id]
    doc = {
        "id": rep_id,
        "type_id": type_id,
        "rank": len(axes),
        "axes": [expected_axis(a) for a in axes],
        "container": container,
        "dtype": dtype,
        "sparse": False,
        "ragged": ragged,
    }
    if signal is not None:
        doc["signal_type"] = signal
    return doc


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


@pytest.fixture
def models(nd):
    return json.loads(nd.builtin_data_models_json())


@pytest.fixture
def representations(nd):
    return json.loads(nd.builtin_representations_json())


# ---------------------------------------------------------------------------
# Contents


def test_data_models_in_catalog_order(models):
    assert [(m["key"], m["modality"], m["representation"]["id"]) for m in models] == MODELS
    assert all(list(m) == ["key", "modality", "representation"] for m in models)


def test_representations_follow_the_data_models(models, representations):
    assert len(representations) == 26
    assert representations == [m["representation"] for m in models]
    ids = [r["id"] for r in representations]
    assert len(set(ids)) == len(ids)


@pytest.mark.parametrize("rep_id", list(REPRESENTATIONS))
def test_each_representation_exactly(nd, rep_id):
    # Compared as text: member order and omissions count, not only values.
    texts = {r["id"]: compact(r) for r in json.loads(nd.builtin_representations_json())}
    assert texts[rep_id] == compact(expected_representation(rep_id))


def test_first_representation_bytes(nd):
    text = nd.builtin_representations_json()
    first = (
        '{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[{"name":"sample","kind":"sample","unit":null,'
        '"size":null,"variable":false},{"name":"wavelength","kind":"wavelength","unit":"nm","size":null,'
        '"variable":false}],"container":"ndarray","dtype":"float64","sparse":false,"ragged":false,'
        '"signal_type":"unknown"}'
    )
    assert text.startswith("[" + first + ",{")
    assert text.endswith("}]")


def test_data_model_bytes(nd):
    text = nd.builtin_data_models_json()
    assert text.startswith('[{"key":"nirs.signal_1d","modality":"nirs","representation":{"id":"signal_1d",')
    assert json.loads(text)[-1]["key"] == "text.token_ids"


@pytest.mark.parametrize(
    "fragment",
    [
        '{"id":"tabular_mixed","type_id":"table","rank":2,"axes":[{"name":"sample","kind":"sample","unit":null,'
        '"size":null,"variable":false},{"name":"column","kind":"feature","unit":null,"size":null,"variable":false}],'
        '"container":"dataframe","dtype":null,"sparse":false,"ragged":false}',
        '{"name":"channel","kind":"channel","unit":null,"size":3,"variable":false}',
        '{"name":"mz","kind":"feature","unit":"m/z","size":null,"variable":true}',
    ],
    ids=["tabular-mixed-without-dtype-and-signal", "rgb-channel-size", "mass-spectrum-axis"],
)
def test_written_fragments(nd, fragment):
    assert fragment in nd.builtin_representations_json()
    assert fragment in nd.builtin_data_models_json()


def test_output_is_compact_and_stable(nd):
    for fn in (nd.builtin_data_models_json, nd.builtin_representations_json):
        first = fn()
        assert fn() == first
        assert first == compact(json.loads(first))


# ---------------------------------------------------------------------------
# The representations are usable in a schema


def _schema_using(representation):
    return {
        "dataset_id": "d",
        "sample_ids": ["s1"],
        "sources": [{
            "id": "src", "name": "n", "type_id": representation["type_id"], "modality": "m",
            "native_representation": representation, "sample_key": "k", "granularity": "per_sample",
        }],
        "targets": {"y": representation},
        "metadata": {"m": representation},
    }


def test_every_representation_passes_schema_validation(nd, representations):
    for representation in representations:
        assert nd.validate_dataset_schema_json(compact(_schema_using(representation))) is None, representation["id"]


def test_every_representation_meets_its_declared_shape(nd, representations):
    # A shape contract stating each representation's own rank holds.
    for representation in representations:
        doc = _schema_using(representation)
        doc["sources"][0]["shape_contract"] = {"rank": representation["rank"], "allow_ragged": representation["ragged"]}
        assert nd.validate_dataset_schema_json(compact(doc)) is None, representation["id"]


# ---------------------------------------------------------------------------
# The functions


@pytest.mark.parametrize("name", ["builtin_data_models_json", "builtin_representations_json"])
def test_catalog_functions_take_no_arguments(nd, name):
    fn = getattr(nd, name)
    assert fn.__text_signature__ == "()"
    assert fn.__doc__ is None
    with pytest.raises(TypeError):
        fn("x")
    with pytest.raises(TypeError):
        fn(json="x")


def test_catalog_functions_are_registered_in_order(nd):
    names = [n for n in nd.__all__ if n in ("version", "builtin_data_models_json", "builtin_representations_json",
                                            "validate_dataset_schema_json")]
    assert names == ["version", "builtin_data_models_json", "builtin_representations_json",
                     "validate_dataset_schema_json"]
