/*
 * Keeps the built-in data models and the built-in adapters as constexpr tables, and expands a row
 * into a RepresentationSpec or an AdapterSpec each time one is asked for; nothing is cached. The
 * catalog is indexed directly by the value of a BuiltinDataModel, so its row order must follow
 * that enum; a static_assert checks only the row count. The parameterised families copy one
 * catalog entry and overwrite the field their argument names. The adapter rows are expanded with
 * the same fixed version and flags, and most of them end at the `table`/`tabular_numeric` endpoint
 * that the tabular model input spec accepts.
 */
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/builtin_models_json.hpp"

#include <span>
#include <utility>

namespace nomvik_data {

// ===========================================================================
// Data models and their representations
// ===========================================================================

namespace {

// One axis of a catalog representation. Catalog axes never carry
// coordinates.
struct AxisRow {
  std::string_view name;
  AxisKind kind;
  // Left empty for unitless axes; build_axes then leaves AxisSpec::unit at its default instead of
  // storing an empty string.
  std::string_view unit = {};  // empty: no unit
  // A fixed length for the axis; only the RGB channel axis sets one (3).
  std::optional<std::uint64_t> size = {};
  // Copied into AxisSpec::variable; set through kVariable on the block feature, time, m/z and
  // token axes.
  bool variable = false;
};

// Shared axes that open every axes array below; namespace-scope constexpr objects, so the spans in
// the catalog refer to storage that lives for the whole program.
constexpr AxisRow kSample{"sample", AxisKind::Sample};
constexpr AxisRow kHeight{"height", AxisKind::Height, "px"};
constexpr AxisRow kWidth{"width", AxisKind::Width, "px"};
// Names the positional bool in the aggregate initialisers below, which must fill unit and size
// with {} to reach it.
constexpr bool kVariable = true;

// In every catalog row the rank equals the length of its axes array (e.g. signal_1d: rank 2,
// sample and wavelength), but nothing checks this.
constexpr AxisRow kSignal1dAxes[] = {kSample, {"wavelength", AxisKind::Wavelength, "nm"}};
constexpr AxisRow kSignalWithProcessingsAxes[] = {
    kSample, {"processing", AxisKind::Processing}, {"wavelength", AxisKind::Wavelength, "nm"}};
// Shared by the Raman and FTIR rows, so both get the same wavenumber axis in cm^-1.
constexpr AxisRow kSpectroscopyAxes[] = {kSample, {"wavenumber", AxisKind::Wavenumber, "cm^-1"}};
constexpr AxisRow kTabularNumericAxes[] = {kSample, {"feature", AxisKind::Feature}};
constexpr AxisRow kTabularMixedAxes[] = {kSample, {"column", AxisKind::Feature}};
constexpr AxisRow kFeatureBlockSetAxes[] = {
    kSample, {"block", AxisKind::Feature}, {"feature", AxisKind::Feature, {}, {}, kVariable}};
constexpr AxisRow kSeriesAxes[] = {
    kSample, {"time", AxisKind::Time, {}, {}, kVariable}, {"variable", AxisKind::Feature}};
constexpr AxisRow kGenotypeAxes[] = {kSample, {"variant", AxisKind::Variant}};
constexpr AxisRow kRgbImageAxes[] = {kSample, kHeight, kWidth, {"channel", AxisKind::Channel, {}, 3}};
constexpr AxisRow kPlaneAxes[] = {kSample, kHeight, kWidth};
constexpr AxisRow kMultichannelImageAxes[] = {kSample, kHeight, kWidth, {"channel", AxisKind::Channel}};
constexpr AxisRow kMultispectralImageAxes[] = {kSample, kHeight, kWidth, {"band", AxisKind::Channel}};
constexpr AxisRow kHyperspectralCubeAxes[] = {kSample, kHeight, kWidth, {"band", AxisKind::Wavelength, "nm"}};
constexpr AxisRow kSampleMetadataAxes[] = {kSample, {"field", AxisKind::Feature}};
constexpr AxisRow kSampleAxes[] = {kSample};
constexpr AxisRow kTargetMatrixAxes[] = {kSample, {"target", AxisKind::Target}};
constexpr AxisRow kMassSpectrumAxes[] = {kSample, {"mz", AxisKind::Feature, "m/z", {}, kVariable}};
constexpr AxisRow kTokenAxes[] = {kSample, {"token", AxisKind::Token, {}, {}, kVariable}};

// One data model and its representation. Catalog representations are never
// sparse.
struct CatalogRow {
  // Dotted catalog key such as "nirs.signal_1d"; distinct from `id`, which is the representation
  // id used by find_builtin_representation.
  std::string_view key;
  std::string_view modality;
  std::string_view id;
  std::string_view type_id;
  std::uint64_t rank;
  // Points at one of the static axes arrays above; build_axes copies it into owned AxisSpec
  // values.
  std::span<const AxisRow> axes;
  std::string_view container;
  // Absent only for tabular.mixed and metadata.sample, whose columns need not share one type.
  std::optional<std::string_view> dtype;
  bool ragged;
  // SignalKind::Unknown for the four signal rows and absent for every other row; signal_1d and
  // signal_with_processings replace it.
  std::optional<SignalKind> signal_type;
};

// Named constants so the catalog rows read as words rather than bare nullopts and bools.
constexpr std::optional<std::string_view> kNoDtype;
constexpr std::optional<SignalKind> kNoSignal;
constexpr SignalKind kUnknown = SignalKind::Unknown;
constexpr bool kRagged = true;
constexpr bool kDense = false;

// In BuiltinDataModel order.
constexpr CatalogRow kCatalog[] = {
    {"nirs.signal_1d", "nirs", "signal_1d", "dense_signal", 2, kSignal1dAxes, "ndarray", "float64", kDense, kUnknown},
    {"nirs.signal_with_processings", "nirs", "signal_with_processings", "dense_signal", 3, kSignalWithProcessingsAxes,
     "ndarray", "float64", kDense, kUnknown},
    {"spectroscopy.raman_signal", "raman", "raman_signal", "dense_signal", 2, kSpectroscopyAxes, "ndarray", "float64",
     kDense, kUnknown},
    {"spectroscopy.ftir_signal", "ftir", "ftir_signal", "dense_signal", 2, kSpectroscopyAxes, "ndarray", "float64",
     kDense, kUnknown},
    {"tabular.numeric", "tabular", "tabular_numeric", "table", 2, kTabularNumericAxes, "dataframe", "float64", kDense,
     kNoSignal},
    {"tabular.mixed", "tabular", "tabular_mixed", "table", 2, kTabularMixedAxes, "dataframe", kNoDtype, kDense,
     kNoSignal},
    {"features.block_set", "multi_block", "feature_block_set", "multi_block", 3, kFeatureBlockSetAxes,
     "feature_block_set", "float64", kRagged, kNoSignal},
    {"series.multivariate", "time_series", "series_mv", "time_series", 3, kSeriesAxes, "ndarray", "float64", kRagged,
     kNoSignal},
    {"climate.series_multivariate", "climate", "climate_series_mv", "time_series", 3, kSeriesAxes, "ndarray",
     "float64", kRagged, kNoSignal},
    {"genotype.variant_matrix", "genotype", "variant_matrix", "genotype_matrix", 2, kGenotypeAxes, "ndarray", "int8",
     kDense, kNoSignal},
    {"genotype.dosage_matrix", "genotype", "dosage_matrix", "genotype_matrix", 2, kGenotypeAxes, "ndarray", "float32",
     kDense, kNoSignal},
    {"image.rgb", "image", "rgb_image", "image_rgb", 4, kRgbImageAxes, "ndarray", "uint8", kDense, kNoSignal},
    {"image.gray", "image", "gray_image", "gray_image", 3, kPlaneAxes, "ndarray", "uint8", kDense, kNoSignal},
    {"image.multichannel", "image", "mc_image", "multichannel_image", 4, kMultichannelImageAxes, "ndarray", "float32",
     kDense, kNoSignal},
    {"image.multispectral", "image", "multispectral_image", "multichannel_image", 4, kMultispectralImageAxes,
     "ndarray", "float32", kDense, kNoSignal},
    {"hyperspectral.cube", "hyperspectral", "cube_hwb", "hyperspectral_cube", 4, kHyperspectralCubeAxes, "ndarray",
     "float32", kDense, kNoSignal},
    {"image.segmentation_mask", "image_mask", "segmentation_mask", "label_mask", 3, kPlaneAxes, "ndarray", "int32",
     kDense, kNoSignal},
    {"image.roi_mask", "image_mask", "roi_mask", "label_mask", 3, kPlaneAxes, "ndarray", "bool", kDense, kNoSignal},
    {"metadata.sample", "metadata", "sample_metadata", "metadata", 2, kSampleMetadataAxes, "dataframe", kNoDtype,
     kDense, kNoSignal},
    {"target.numeric", "target", "target_numeric", "target", 1, kSampleAxes, "array", "float64", kDense, kNoSignal},
    {"target.categorical", "target", "target_categorical", "target", 1, kSampleAxes, "array", "string", kDense,
     kNoSignal},
    {"target.numeric_matrix", "target", "target_numeric_matrix", "target", 2, kTargetMatrixAxes, "array", "float64",
     kDense, kNoSignal},
    {"target.categorical_matrix", "target", "target_categorical_matrix", "target", 2, kTargetMatrixAxes, "array",
     "string", kDense, kNoSignal},
    {"mass_spec.spectrum", "mass_spec", "mass_spectrum", "mass_spec", 2, kMassSpectrumAxes, "ragged_array", "float64",
     kRagged, kNoSignal},
    {"text.raw", "text", "text_raw", "text", 1, kSampleAxes, "list", "string", kRagged, kNoSignal},
    {"text.token_ids", "text", "text_token_ids", "text", 2, kTokenAxes, "ragged_array", "int32", kRagged, kNoSignal},
};
// Guards only the length; a row moved out of enum order would still compile and give the wrong
// entry.
static_assert(std::size(kCatalog) == kBuiltinDataModelCount);

// Precondition: `model` must be a declared enumerator, i.e. its value is below
// kBuiltinDataModelCount; there is no bounds check.
const CatalogRow& catalog_row(BuiltinDataModel model) { return kCatalog[static_cast<std::size_t>(model)]; }

std::vector<AxisSpec> build_axes(std::span<const AxisRow> rows) {
  std::vector<AxisSpec> axes;
  // One AxisSpec per row, so a single allocation suffices.
  axes.reserve(rows.size());
  for (const AxisRow& row : rows) {
    AxisSpec& axis = axes.emplace_back();
    axis.name = row.name;
    axis.kind = row.kind;
    // An empty unit means "no unit", so the optional stays unset.
    if (!row.unit.empty()) axis.unit = std::string(row.unit);
    axis.size = row.size;
    axis.variable = row.variable;
  }
  return axes;
}

// Catalog representations are never sparse, so `sparse` is fixed to false; everything else comes
// from the row.
RepresentationSpec build(const CatalogRow& row) {
  return representation(row.id, row.type_id, row.rank, build_axes(row.axes),
                        {.dtype = row.dtype, .container = row.container, .signal_type = row.signal_type,
                         .sparse = false, .ragged = row.ragged});
}

}  // namespace

// Public builder that the catalog also goes through, so built-in and caller-made specs are filled
// the same way; the string ids become typed ids through fixed_id.
RepresentationSpec representation(std::string_view id, std::string_view type_id, std::uint64_t rank,
                                  std::vector<AxisSpec> axes, const RepresentationOptions& options) {
  RepresentationSpec r;
  r.id = fixed_id<RepresentationId>(id);
  r.type_id = fixed_id<TypeId>(type_id);
  r.rank = rank;
  r.axes = std::move(axes);
  r.container = std::string(options.container);
  // dtype is copied only when present; otherwise the spec's dtype keeps its default.
  if (options.dtype) r.dtype = std::string(*options.dtype);
  r.sparse = options.sparse;
  r.ragged = options.ragged;
  r.signal_type = options.signal_type;
  return r;
}

// Builds a fresh spec on each call, so callers may change the result freely.
RepresentationSpec builtin_representation(BuiltinDataModel model) { return build(catalog_row(model)); }

BuiltinDataModelSpec builtin_data_model_spec(BuiltinDataModel model) {
  const CatalogRow& row = catalog_row(model);
  return {std::string(row.key), std::string(row.modality), build(row)};
}

// Walks the enum values 0 … count−1, which relies on BuiltinDataModel being contiguous from zero
// in catalog order.
std::vector<BuiltinDataModelSpec> builtin_data_model_specs() {
  std::vector<BuiltinDataModelSpec> specs;
  specs.reserve(kBuiltinDataModelCount);
  for (std::size_t k = 0; k < kBuiltinDataModelCount; ++k)
    specs.push_back(builtin_data_model_spec(static_cast<BuiltinDataModel>(k)));
  return specs;
}

// Same order and content as builtin_data_model_specs, without the key and modality.
std::vector<RepresentationSpec> builtin_representations() {
  std::vector<RepresentationSpec> representations;
  representations.reserve(kBuiltinDataModelCount);
  for (const CatalogRow& row : kCatalog) representations.push_back(build(row));
  return representations;
}

// Linear search by representation id, not by catalog key: "signal_1d" finds the NIRS entry, while
// "nirs.signal_1d" gives nullopt. Ids in the catalog are all distinct, so at most one row matches.
std::optional<RepresentationSpec> find_builtin_representation(std::string_view id) {
  for (const CatalogRow& row : kCatalog)
    if (row.id == id) return build(row);
  return std::nullopt;
}

// The parameterised families take the layout of their catalog entry and
// replace what the parameter names.

RepresentationSpec signal_1d(SignalKind signal) {
  // Keeps the NIRS type, rank, axes and float64 dtype; only the signal kind changes.
  RepresentationSpec r = builtin_representation(BuiltinDataModel::NirsSignal1d);
  r.signal_type = signal;
  return r;
}

RepresentationSpec signal_with_processings(SignalKind signal) {
  RepresentationSpec r = builtin_representation(BuiltinDataModel::NirsSignalWithProcessings);
  r.signal_type = signal;
  return r;
}

// Takes the Raman layout and renames it; spectroscopy_signal of "ftir_signal" reproduces the FTIR
// catalog entry exactly, because the two rows differ only in id.
RepresentationSpec spectroscopy_signal(RepresentationId id) {
  RepresentationSpec r = builtin_representation(BuiltinDataModel::SpectroscopyRamanSignal);
  r.id = std::move(id);
  return r;
}

// Keeps the ragged three-axis layout with its variable time axis; with "climate_series_mv" it
// equals the climate catalog entry.
RepresentationSpec series_mv(RepresentationId id) {
  RepresentationSpec r = builtin_representation(BuiltinDataModel::SeriesMultivariate);
  r.id = std::move(id);
  return r;
}

// Starts from the float64 numeric target matrix; with "target_categorical_matrix" and "string" it
// reproduces that catalog entry.
RepresentationSpec target_matrix(RepresentationId id, std::string dtype) {
  RepresentationSpec r = builtin_representation(BuiltinDataModel::TargetNumericMatrix);
  r.id = std::move(id);
  r.dtype = std::move(dtype);
  return r;
}

// ===========================================================================
// Adapter registry and tabular model input spec
// ===========================================================================

namespace {

// One adapter: it converts the input endpoint, a type id and a representation id, into the output
// endpoint.
struct AdapterRow {
  std::string_view id;
  AdapterEndpoint input;
  AdapterEndpoint output;
  // Copied unchanged into AdapterSpec::cost; the rows use values from 5 to 80.
  std::uint64_t cost;
  bool lossy;
  bool stateful;
  FitScope fit_scope;
};

// The common output endpoint; it matches what tabular_numeric_model_input_spec accepts.
constexpr AdapterEndpoint kTable{"table", "tabular_numeric"};
constexpr bool kLossy = true;
constexpr bool kExact = false;
constexpr bool kStateful = true;
constexpr bool kStateless = false;
// The fit scope always matches the stateful flag in the rows below: stateless adapters use kNoFit
// and stateful ones use kFoldTrain.
constexpr FitScope kNoFit = FitScope::Stateless;
constexpr FitScope kFoldTrain = FitScope::FoldTrain;

// In registry order. Adapters with fitted state fit on the training part of
// each fold, so that nothing of a validation fold leaks into them.
constexpr AdapterRow kAdapters[] = {
    {"spectra.flatten", {"dense_signal", "signal_with_processings"}, kTable, 10, kExact, kStateless, kNoFit},
    {"spectra.identity_features", {"dense_signal", "signal_1d"}, kTable, 5, kExact, kStateless, kNoFit},
    {"spectra.raman_flatten", {"dense_signal", "raman_signal"}, kTable, 8, kExact, kStateless, kNoFit},
    {"spectra.ftir_flatten", {"dense_signal", "ftir_signal"}, kTable, 8, kExact, kStateless, kNoFit},
    {"features.blocks.flatten", {"multi_block", "feature_block_set"}, kTable, 5, kExact, kStateless, kNoFit},
    {"weather.aggregate", {"time_series", "climate_series_mv"}, kTable, 20, kLossy, kStateless, kNoFit},
    {"series.aggregate", {"time_series", "series_mv"}, kTable, 20, kLossy, kStateless, kNoFit},
    {"genotype.dosage", {"genotype_matrix", "variant_matrix"}, {"genotype_matrix", "dosage_matrix"}, 8, kExact,
     kStateless, kNoFit},
    {"genotype.pca", {"genotype_matrix", "dosage_matrix"}, kTable, 30, kLossy, kStateful, kFoldTrain},
    {"tabular.encoder", {"table", "tabular_mixed"}, kTable, 15, kExact, kStateful, kFoldTrain},
    {"image.channel_stats", {"image_rgb", "rgb_image"}, kTable, 25, kLossy, kStateless, kNoFit},
    {"image.gray_stats", {"gray_image", "gray_image"}, kTable, 20, kLossy, kStateless, kNoFit},
    {"image.multichannel_stats", {"multichannel_image", "mc_image"}, kTable, 30, kLossy, kStateless, kNoFit},
    {"image.multispectral_stats", {"multichannel_image", "multispectral_image"}, kTable, 30, kLossy, kStateless,
     kNoFit},
    {"image.embedding", {"image_rgb", "rgb_image"}, kTable, 60, kLossy, kStateful, kFoldTrain},
    {"image.raw_tensor_chw", {"image_rgb", "rgb_image"}, {"multichannel_image", "mc_image"}, 5, kExact, kStateless,
     kNoFit},
    {"hsi.spatial_mean", {"hyperspectral_cube", "cube_hwb"}, {"dense_signal", "signal_1d"}, 20, kLossy, kStateless,
     kNoFit},
    {"hsi.flatten", {"hyperspectral_cube", "cube_hwb"}, kTable, 80, kExact, kStateless, kNoFit},
    {"mask.area_features", {"label_mask", "segmentation_mask"}, kTable, 15, kLossy, kStateless, kNoFit},
    {"mask.roi_area_features", {"label_mask", "roi_mask"}, kTable, 10, kLossy, kStateless, kNoFit},
    {"metadata.encoder", {"metadata", "sample_metadata"}, kTable, 15, kLossy, kStateful, kFoldTrain},
    {"ms.bin_to_table", {"mass_spec", "mass_spectrum"}, kTable, 25, kLossy, kStateless, kNoFit},
    {"text.embedding", {"text", "text_raw"}, kTable, 50, kLossy, kStateful, kFoldTrain},
    {"text.bag_of_tokens", {"text", "text_token_ids"}, kTable, 35, kLossy, kStateless, kNoFit},
};
// Ties the table length to kBuiltinAdapterCount.
static_assert(std::size(kAdapters) == kBuiltinAdapterCount);

}  // namespace

// Every adapter built here gets version "1.0.0" and is unsupervised and deterministic; only the
// arguments vary.
AdapterSpec adapter(std::string_view id, AdapterEndpoint input, AdapterEndpoint output, std::uint64_t cost,
                    bool lossy, bool stateful, FitScope fit_scope) {
  AdapterSpec a;
  a.id = std::string(id);
  a.version = "1.0.0";
  a.input_type = fixed_id<TypeId>(input.type_id);
  a.input_representation = fixed_id<RepresentationId>(input.representation);
  a.output_type = fixed_id<TypeId>(output.type_id);
  a.output_representation = fixed_id<RepresentationId>(output.representation);
  a.cost = cost;
  a.lossy = lossy;
  a.supervised = false;
  a.stateful = stateful;
  a.deterministic = true;
  a.fit_scope = fit_scope;
  return a;
}

// Registry order is kAdapters order. Some adapters chain rather than reaching a table directly:
// genotype.dosage leads to genotype.pca, image.raw_tensor_chw to image.multichannel_stats, and
// hsi.spatial_mean to spectra.identity_features.
AdapterRegistrySpec builtin_adapter_registry_spec() {
  AdapterRegistrySpec spec;
  spec.adapters.reserve(kBuiltinAdapterCount);
  for (const AdapterRow& row : kAdapters)
    spec.adapters.push_back(adapter(row.id, row.input, row.output, row.cost, row.lossy, row.stateful, row.fit_scope));
  return spec;
}

// A single required port "x" that takes rank-2 tabular_numeric tables and allows several sources,
// so outputs of several kTable adapters can feed it.
ModelInputSpec tabular_numeric_model_input_spec() {
  InputPortSpec port;
  port.name = "x";
  port.accepted_representations.push_back(fixed_id<RepresentationId>("tabular_numeric"));
  port.accepted_types.push_back(fixed_id<TypeId>("table"));
  port.rank = 2;
  port.multi_source = true;
  port.optional = false;
  ModelInputSpec spec;
  spec.ports.push_back(std::move(port));
  return spec;
}

}  // namespace nomvik_data
