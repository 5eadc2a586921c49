// The builtin catalog: the data models the framework's datasets commonly
// arrive in (spectra, tables, series, genotypes, images, masks, metadata,
// targets, mass spectra, text), each with a ready-made representation that
// a schema can use as a source's native representation or as a target or
// metadata representation. Everything here is rebuilt from constants on each
// call; nothing is cached or shared.
//
// Cost: a few dozen small records built per call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvik_data/adapter.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/model.hpp"

namespace nomvik_data {

// ---------------------------------------------------------------------------
// Data models and their representations

// In catalog order; only used to build the catalog, never read or written.
enum class BuiltinDataModel : std::uint8_t {
  NirsSignal1d,
  NirsSignalWithProcessings,
  SpectroscopyRamanSignal,
  SpectroscopyFtirSignal,
  TabularNumeric,
  TabularMixed,
  FeaturesBlockSet,
  SeriesMultivariate,
  ClimateSeriesMultivariate,
  GenotypeVariantMatrix,
  GenotypeDosageMatrix,
  ImageRgb,
  ImageGray,
  ImageMultichannel,
  ImageMultispectral,
  HyperspectralCube,
  ImageSegmentationMask,
  ImageRoiMask,
  MetadataSample,
  TargetNumeric,
  TargetCategorical,
  TargetNumericMatrix,
  TargetCategoricalMatrix,
  MassSpecSpectrum,
  TextRaw,
  TextTokenIds,
};
inline constexpr std::size_t kBuiltinDataModelCount = 26;

struct BuiltinDataModelSpec {
  std::string key;       // family "." name, e.g. "nirs.signal_1d"
  std::string modality;  // e.g. "nirs"
  RepresentationSpec representation;
  friend bool operator==(const BuiltinDataModelSpec&, const BuiltinDataModelSpec&) = default;
};

// The storage details of a representation beside its identity and axes.
struct RepresentationOptions {
  std::optional<std::string_view> dtype;
  std::string_view container;
  std::optional<SignalKind> signal_type;
  bool sparse = false;
  bool ragged = false;
};

// Builds a representation from fixed texts. The texts must satisfy the
// identifier grammar: a builtin name that does not is a programming error
// and aborts.
RepresentationSpec representation(std::string_view id, std::string_view type_id, std::uint64_t rank,
                                  std::vector<AxisSpec> axes, const RepresentationOptions& options);

RepresentationSpec builtin_representation(BuiltinDataModel model);
BuiltinDataModelSpec builtin_data_model_spec(BuiltinDataModel model);

// The 26 data models, and their representations, in catalog order.
std::vector<BuiltinDataModelSpec> builtin_data_model_specs();
std::vector<RepresentationSpec> builtin_representations();

// The catalog representation with this identifier, if there is one.
std::optional<RepresentationSpec> find_builtin_representation(std::string_view id);

// Families that the catalog uses more than once or with a parameter; the
// catalog entries are these with the catalog's own arguments.
RepresentationSpec signal_1d(SignalKind signal);
RepresentationSpec signal_with_processings(SignalKind signal);
RepresentationSpec spectroscopy_signal(RepresentationId id);
RepresentationSpec series_mv(RepresentationId id);
RepresentationSpec target_matrix(RepresentationId id, std::string dtype);

// ---------------------------------------------------------------------------
// Adapter registry and tabular model input spec
//
// 24 adapters that turn the catalog's representations into the plain numeric
// table "tabular_numeric" (three of them through another catalog
// representation first), and the input spec of a model that takes one
// numeric table. Both are documents in the form the planner reads, so they
// can be passed to it unchanged.

inline constexpr std::size_t kBuiltinAdapterCount = 24;

// A (data type, representation) endpoint of an adapter, as fixed texts.
struct AdapterEndpoint {
  std::string_view type_id;
  std::string_view representation;
};

// Builds one builtin adapter: version "1.0.0", not supervised,
// deterministic, no params. The texts must satisfy the identifier grammar:
// a builtin name that does not is a programming error and aborts.
AdapterSpec adapter(std::string_view id, AdapterEndpoint input, AdapterEndpoint output, std::uint64_t cost,
                    bool lossy, bool stateful, FitScope fit_scope);

// The 24 adapters in their fixed order (not the id order of a registry).
AdapterRegistrySpec builtin_adapter_registry_spec();

// One port "x": a rank-2 "table" / "tabular_numeric", fed by any number of
// sources; no fusion policy.
ModelInputSpec tabular_numeric_model_input_spec();

}  // namespace nomvik_data
