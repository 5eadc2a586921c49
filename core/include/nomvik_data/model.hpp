// The dataset schema: a dataset's samples, its data sources (each with the
// representation its data natively comes in), the representations of its
// targets and metadata blocks, typed metadata fields, and the groups and
// folds declared over its samples.
//
// Records are plain values. Reading builds them without judging them (apart
// from the identifier grammar); `validate` is where a schema is held to its
// rules, and it never modifies what it checks. `RepresentationSpec` is also
// the currency of the builtin catalog, the adapters and the planner.
//
// Cost: validation is O(n log n) in the size of the schema (indexes of its ids
// built once) and allocates only those indexes. Thread-safe in the usual way of
// values: records share nothing, so several threads may read one record at
// once; a record being changed must not be read meanwhile.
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
