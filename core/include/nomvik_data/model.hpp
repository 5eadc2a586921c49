// The dataset schema: a dataset's samples, its data sources (each with the
// representation its data natively comes in), the representations of its
// targets and metadata blocks, typed metadata fields, and the groups and
// folds declared over its samples.
//
// Records are plain values. Reading builds them without judging them (apart
// from the identifier grammar); `validate` is where a schema is held to its
// rules, and it never modifies what it checks. `RepresentationSpec` is also
// the currency of the builtin catalog, the adapters and the planner.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/json_value.hpp"

namespace nomvik_data {

// ---------------------------------------------------------------------------
// Enumerations. The JSON spellings are declared below with the codecs; the
// enumerator order is the order of those spellings.

enum class AxisKind : std::uint8_t {
  Sample, Feature, Processing, Time, Height, Width, Channel, Node,
  Edge, Variant, Token, Target, Wavelength, Wavenumber, Frequency, Depth,
};

enum class CoordinateDType : std::uint8_t { Numeric, Categorical, Datetime };

enum class SignalKind : std::uint8_t {
  Absorbance, Reflectance, Transmittance, LogReflectance, Preprocessed, Unknown,
};

enum class SourceGranularity : std::uint8_t {
  PerSample, PerSampleRepeated, PerSampleSequence, PerSampleSet, PerGroup, PerTarget,
};

enum class MetadataValueKind : std::uint8_t {
  String, Number, Integer, Boolean, Date, Datetime, Categorical, Json,
};

enum class GroupKind : std::uint8_t { RepetitionGroup, Subject, Batch, Split, Custom };

// ---------------------------------------------------------------------------
// Representations

// Positions listed one by one, in axis order.
struct ExplicitCoordinates {
  std::vector<json::Value> values;
  friend bool operator==(const ExplicitCoordinates&, const ExplicitCoordinates&) = default;
};

// Positions start, start + step, start + 2 step, ...
struct RegularGridCoordinates {
  double start = 0.0;
  double step = 0.0;
  friend bool operator==(const RegularGridCoordinates&, const RegularGridCoordinates&) = default;
};

// Tagged by "kind" in JSON ("explicit" / "regular_grid").
using CoordinateValues = std::variant<ExplicitCoordinates, RegularGridCoordinates>;

struct CoordinateSpec {
  CoordinateDType dtype = CoordinateDType::Numeric;
  bool ordered = false;
  CoordinateValues values;

  // The coordinates of the axis `axis`, whose size and variable flag decide
  // what positions it may carry.
  Status validate(std::string_view axis, std::optional<std::uint64_t> size, bool variable) const;
  friend bool operator==(const CoordinateSpec&, const CoordinateSpec&) = default;
};

struct AxisSpec {
  std::string name;
  AxisKind kind = AxisKind::Sample;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> size;
  bool variable = false;
  std::optional<CoordinateSpec> coordinate;

  Status validate() const;
  friend bool operator==(const AxisSpec&, const AxisSpec&) = default;
};

struct RepresentationSpec {
  RepresentationId id;
  TypeId type_id;
  std::optional<std::uint64_t> rank;
  std::vector<AxisSpec> axes;
  std::string container;
  std::optional<std::string> dtype;
  bool sparse = false;
  bool ragged = false;
  std::optional<SignalKind> signal_type;

  Status validate() const;
  friend bool operator==(const RepresentationSpec&, const RepresentationSpec&) = default;
};

// ---------------------------------------------------------------------------
// Shape contracts

struct AxisSizeContract {
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;

  // `axis` is the name the contract is filed under.
  Status validate(std::string_view axis) const;
  // Whether a concrete axis size meets every bound given.
  bool admits(std::uint64_t size) const;
  friend bool operator==(const AxisSizeContract&, const AxisSizeContract&) = default;
};

struct ShapeContract {
  std::optional<std::uint64_t> rank;
  std::map<std::string, AxisSizeContract, std::less<>> axis_sizes;
  bool allow_ragged = false;

  Status validate() const;
  // The contract itself, then the source's native representation against it.
  Status validate_representation(const SourceId& source, const RepresentationSpec& representation) const;
  friend bool operator==(const ShapeContract&, const ShapeContract&) = default;
};

// ---------------------------------------------------------------------------
// Sources, metadata, groups, folds, the schema

struct SourceDescriptor {
  SourceId id;
  std::string name;
  TypeId type_id;
  std::string modality;
  RepresentationSpec native_representation;
  std::string sample_key;
  SourceGranularity granularity = SourceGranularity::PerSample;
  json::Object schema;
  json::Object tags;
  std::optional<ShapeContract> shape_contract;

  Status validate() const;
  friend bool operator==(const SourceDescriptor&, const SourceDescriptor&) = default;
};

struct MetadataFieldSpec {
  MetadataValueKind kind = MetadataValueKind::String;
  bool required = false;
  std::optional<std::string> unit;
  std::vector<json::Value> allowed_values;
  std::optional<std::string> description;
  friend bool operator==(const MetadataFieldSpec&, const MetadataFieldSpec&) = default;
};

struct MetadataSchema {
  std::map<std::string, MetadataFieldSpec, std::less<>> fields;

  Status validate() const;
  friend bool operator==(const MetadataSchema&, const MetadataSchema&) = default;
};

struct GroupSpec {
  GroupId id;
  GroupKind kind = GroupKind::RepetitionGroup;
  std::string column;
  std::optional<SourceId> source_id;
  bool strict = false;
  json::Object metadata;

  Status validate() const;
  friend bool operator==(const GroupSpec&, const GroupSpec&) = default;
};

struct FoldSpec {
  std::string id;  // plain text, not an identifier
  std::optional<GroupId> group_id;
  std::optional<std::string> split_column;
  json::Object metadata;

  Status validate() const;
  friend bool operator==(const FoldSpec&, const FoldSpec&) = default;
};

struct DatasetSchema {
  std::string dataset_id;  // plain text, not an identifier
  std::vector<SampleId> sample_ids;
  std::vector<SourceDescriptor> sources;
  std::map<TargetId, RepresentationSpec, std::less<>> targets;
  std::map<std::string, RepresentationSpec, std::less<>> metadata;
  std::optional<MetadataSchema> metadata_schema;
  std::vector<GroupSpec> groups;
  std::vector<FoldSpec> folds;

  // Every rule of the schema, in a fixed order; the first failure is
  // returned, so a schema with several defects always gets the same message.
  Status validate() const;
  friend bool operator==(const DatasetSchema&, const DatasetSchema&) = default;
};

}  // namespace nomvik_data

// ---------------------------------------------------------------------------
// JSON forms

namespace nomvik_data::json {

template <>
struct EnumInfo<AxisKind> {
  static constexpr std::string_view name = "AxisKind";
  static constexpr std::array<std::string_view, 16> names = {
      "sample", "feature", "processing", "time",  "height",     "width",      "channel",   "node",
      "edge",   "variant", "token",      "target", "wavelength", "wavenumber", "frequency", "depth"};
};

template <>
struct EnumInfo<CoordinateDType> {
  static constexpr std::string_view name = "CoordinateDType";
  static constexpr std::array<std::string_view, 3> names = {"numeric", "categorical", "datetime"};
};

template <>
struct EnumInfo<SignalKind> {
  static constexpr std::string_view name = "SignalKind";
  static constexpr std::array<std::string_view, 6> names = {"absorbance",      "reflectance",  "transmittance",
                                                            "log_reflectance", "preprocessed", "unknown"};
};

template <>
struct EnumInfo<SourceGranularity> {
  static constexpr std::string_view name = "SourceGranularity";
  static constexpr std::array<std::string_view, 6> names = {"per_sample",     "per_sample_repeated",
                                                            "per_sample_sequence", "per_sample_set",
                                                            "per_group",      "per_target"};
};

template <>
struct EnumInfo<MetadataValueKind> {
  static constexpr std::string_view name = "MetadataValueKind";
  static constexpr std::array<std::string_view, 8> names = {"string", "number",   "integer",     "boolean",
                                                            "date",   "datetime", "categorical", "json"};
};

template <>
struct EnumInfo<GroupKind> {
  static constexpr std::string_view name = "GroupKind";
  static constexpr std::array<std::string_view, 5> names = {"repetition_group", "subject", "batch", "split",
                                                            "custom"};
};

// "kind" first, then the variant's own members. Reading accepts the tag
// anywhere among the members (or first in the array form) and ignores
// members the variant does not have.
template <>
struct Codec<CoordinateValues> {
  static bool read(Reader& r, CoordinateValues& out);
  static void write(Writer& w, const CoordinateValues& v);
};

template <>
struct RecordInfo<CoordinateSpec> {
  using R = CoordinateSpec;
  static constexpr std::string_view name = "CoordinateSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("dtype", &R::dtype), member("ordered", &R::ordered, kDefault),
                                                  member("values", &R::values));
};

template <>
struct RecordInfo<AxisSpec> {
  using R = AxisSpec;
  static constexpr std::string_view name = "AxisSpec";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members =
      std::make_tuple(member("name", &R::name), member("kind", &R::kind), member("unit", &R::unit),
                      member("size", &R::size), member("variable", &R::variable, kDefault),
                      member("coordinate", &R::coordinate, kSkipIfNone));
};

template <>
struct RecordInfo<RepresentationSpec> {
  using R = RepresentationSpec;
  static constexpr std::string_view name = "RepresentationSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("type_id", &R::type_id), member("rank", &R::rank), member("axes", &R::axes),
      member("container", &R::container), member("dtype", &R::dtype), member("sparse", &R::sparse, kDefault),
      member("ragged", &R::ragged, kDefault), member("signal_type", &R::signal_type, kSkipIfNone));
};

template <>
struct RecordInfo<AxisSizeContract> {
  using R = AxisSizeContract;
  static constexpr std::string_view name = "AxisSizeContract";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("exact", &R::exact, kSkipIfNone),
                                                  member("min", &R::min, kSkipIfNone),
                                                  member("max", &R::max, kSkipIfNone));
};

template <>
struct RecordInfo<ShapeContract> {
  using R = ShapeContract;
  static constexpr std::string_view name = "ShapeContract";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("rank", &R::rank, kSkipIfNone),
                                                  member("axis_sizes", &R::axis_sizes, kDefault | kSkipIfEmpty),
                                                  member("allow_ragged", &R::allow_ragged, kDefault));
};

template <>
struct RecordInfo<SourceDescriptor> {
  using R = SourceDescriptor;
  static constexpr std::string_view name = "SourceDescriptor";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("name", &R::name), member("type_id", &R::type_id),
      member("modality", &R::modality), member("native_representation", &R::native_representation),
      member("sample_key", &R::sample_key), member("granularity", &R::granularity),
      member("schema", &R::schema, kDefault), member("tags", &R::tags, kDefault),
      member("shape_contract", &R::shape_contract, kSkipIfNone));
};

template <>
struct RecordInfo<MetadataFieldSpec> {
  using R = MetadataFieldSpec;
  static constexpr std::string_view name = "MetadataFieldSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("kind", &R::kind), member("required", &R::required, kDefault), member("unit", &R::unit, kSkipIfNone),
      member("allowed_values", &R::allowed_values, kDefault | kSkipIfEmpty),
      member("description", &R::description, kSkipIfNone));
};

template <>
struct RecordInfo<MetadataSchema> {
  using R = MetadataSchema;
  static constexpr std::string_view name = "MetadataSchema";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("fields", &R::fields, kDefault | kSkipIfEmpty));
};

template <>
struct RecordInfo<GroupSpec> {
  using R = GroupSpec;
  static constexpr std::string_view name = "GroupSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("kind", &R::kind), member("column", &R::column),
      member("source_id", &R::source_id, kSkipIfNone), member("strict", &R::strict, kDefault),
      member("metadata", &R::metadata, kDefault | kSkipIfEmpty));
};

template <>
struct RecordInfo<FoldSpec> {
  using R = FoldSpec;
  static constexpr std::string_view name = "FoldSpec";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("group_id", &R::group_id, kSkipIfNone),
      member("split_column", &R::split_column, kSkipIfNone), member("metadata", &R::metadata, kDefault | kSkipIfEmpty));
};

template <>
struct RecordInfo<DatasetSchema> {
  using R = DatasetSchema;
  static constexpr std::string_view name = "DatasetSchema";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("dataset_id", &R::dataset_id), member("sample_ids", &R::sample_ids), member("sources", &R::sources),
      member("targets", &R::targets, kDefault), member("metadata", &R::metadata, kDefault),
      member("metadata_schema", &R::metadata_schema, kSkipIfNone),
      member("groups", &R::groups, kDefault | kSkipIfEmpty), member("folds", &R::folds, kDefault | kSkipIfEmpty));
};

}  // namespace nomvik_data::json
