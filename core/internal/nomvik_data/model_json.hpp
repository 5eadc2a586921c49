// The JSON forms of the dataset schema records and their enumerations: the
// member tables and enumeration names the reader and writer are driven by.
// Internal: only sources that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model.hpp"

namespace nomvik_data::json {

// Each EnumInfo specialization pairs an enumeration with a display name and a fixed array of its
// JSON spellings. The size in each std::array template argument has to agree with the number of
// listed strings, because std::array value-initializes any missing trailing entries rather than
// rejecting the declaration.
template <>
struct EnumInfo<AxisKind> {
  static constexpr std::string_view name = "AxisKind";
  // Sixteen spellings, all lower case and all distinct, so each string picks out exactly one entry
  // of the array.
  static constexpr std::array<std::string_view, 16> names = {
      "sample", "feature", "processing", "time",  "height",     "width",      "channel",   "node",
      "edge",   "variant", "token",      "target", "wavelength", "wavenumber", "frequency", "depth"};
};

template <>
struct EnumInfo<CoordinateDType> {
  static constexpr std::string_view name = "CoordinateDType";
  // The spelling datetime also appears in MetadataValueKind below, but each enumeration's array is
  // independent of the others.
  static constexpr std::array<std::string_view, 3> names = {"numeric", "categorical", "datetime"};
};

template <>
struct EnumInfo<SignalKind> {
  static constexpr std::string_view name = "SignalKind";
  // Six spellings. Multiword names use underscores, as in log_reflectance.
  static constexpr std::array<std::string_view, 6> names = {"absorbance",      "reflectance",  "transmittance",
                                                            "log_reflectance", "preprocessed", "unknown"};
};

template <>
struct EnumInfo<SourceGranularity> {
  static constexpr std::string_view name = "SourceGranularity";
  // per_sample and the three per_sample_* spellings are separate entries of equal standing, not
  // one name with suffixes.
  static constexpr std::array<std::string_view, 6> names = {"per_sample",     "per_sample_repeated",
                                                            "per_sample_sequence", "per_sample_set",
                                                            "per_group",      "per_target"};
};

template <>
struct EnumInfo<MetadataValueKind> {
  static constexpr std::string_view name = "MetadataValueKind";
  // date and datetime are separate entries here, as are number and integer.
  static constexpr std::array<std::string_view, 8> names = {"string", "number",   "integer",     "boolean",
                                                            "date",   "datetime", "categorical", "json"};
};

template <>
struct EnumInfo<GroupKind> {
  static constexpr std::string_view name = "GroupKind";
  // Five spellings, with custom last.
  static constexpr std::array<std::string_view, 5> names = {"repetition_group", "subject", "batch", "split",
                                                            "custom"};
};

// "kind" first, then the variant's own members. Reading accepts the tag
// anywhere among the members (or first in the array form) and ignores
// members the variant does not have.
template <>
struct Codec<CoordinateValues> {
  // read reports its outcome through the returned bool and fills out, while write returns nothing.
  static bool read(Reader& r, CoordinateValues& out);
  static void write(Writer& w, const CoordinateValues& v);
};

template <>
struct RecordInfo<CoordinateSpec> {
  using R = CoordinateSpec;
  static constexpr std::string_view name = "CoordinateSpec";
  // CoordinateSpec leaves deny_unknown_fields false, like every record in this file except
  // AxisSpec.
  static constexpr bool deny_unknown_fields = false;
  // Of the three members, only ordered carries a flag (kDefault). dtype and values carry none.
  static constexpr auto members = std::make_tuple(member("dtype", &R::dtype), member("ordered", &R::ordered, kDefault),
                                                  member("values", &R::values));
};

template <>
struct RecordInfo<AxisSpec> {
  using R = AxisSpec;
  static constexpr std::string_view name = "AxisSpec";
  // AxisSpec is the only record here with deny_unknown_fields set to true.
  static constexpr bool deny_unknown_fields = true;
  // Each member entry binds a JSON name to a pointer to member. Here variable takes kDefault and
  // coordinate takes kSkipIfNone, while the other four members carry no flag.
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
  // sparse and ragged both take kDefault. signal_type, the last member, is the only one with
  // kSkipIfNone.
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
  // All three bounds carry kSkipIfNone and none carries kDefault, so each bound is flagged
  // independently of the other two.
  static constexpr auto members = std::make_tuple(member("exact", &R::exact, kSkipIfNone),
                                                  member("min", &R::min, kSkipIfNone),
                                                  member("max", &R::max, kSkipIfNone));
};

template <>
struct RecordInfo<ShapeContract> {
  using R = ShapeContract;
  static constexpr std::string_view name = "ShapeContract";
  static constexpr bool deny_unknown_fields = false;
  // Flags are bit values combined with |, as axis_sizes shows with kDefault | kSkipIfEmpty. rank
  // takes only kSkipIfNone.
  static constexpr auto members = std::make_tuple(member("rank", &R::rank, kSkipIfNone),
                                                  member("axis_sizes", &R::axis_sizes, kDefault | kSkipIfEmpty),
                                                  member("allow_ragged", &R::allow_ragged, kDefault));
};

template <>
struct RecordInfo<SourceDescriptor> {
  using R = SourceDescriptor;
  static constexpr std::string_view name = "SourceDescriptor";
  static constexpr bool deny_unknown_fields = false;
  // Ten members, seven of them unflagged. schema and tags take kDefault, and shape_contract takes
  // kSkipIfNone.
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
  // unit and description take kSkipIfNone. allowed_values pairs kDefault with kSkipIfEmpty, and
  // required takes kDefault alone.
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
  // The single member fields is flagged both kDefault and kSkipIfEmpty.
  static constexpr auto members = std::make_tuple(member("fields", &R::fields, kDefault | kSkipIfEmpty));
};

template <>
struct RecordInfo<GroupSpec> {
  using R = GroupSpec;
  static constexpr std::string_view name = "GroupSpec";
  static constexpr bool deny_unknown_fields = false;
  // metadata uses the same kDefault | kSkipIfEmpty pair that FoldSpec's metadata uses below.
  // source_id takes kSkipIfNone.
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
  // Only id is unflagged. group_id and split_column both take kSkipIfNone.
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("group_id", &R::group_id, kSkipIfNone),
      member("split_column", &R::split_column, kSkipIfNone), member("metadata", &R::metadata, kDefault | kSkipIfEmpty));
};

template <>
struct RecordInfo<DatasetSchema> {
  using R = DatasetSchema;
  static constexpr std::string_view name = "DatasetSchema";
  static constexpr bool deny_unknown_fields = false;
  // dataset_id, sample_ids and sources carry no flag. targets and metadata take kDefault alone,
  // metadata_schema takes kSkipIfNone, and groups and folds add kSkipIfEmpty to kDefault.
  static constexpr auto members = std::make_tuple(
      member("dataset_id", &R::dataset_id), member("sample_ids", &R::sample_ids), member("sources", &R::sources),
      member("targets", &R::targets, kDefault), member("metadata", &R::metadata, kDefault),
      member("metadata_schema", &R::metadata_schema, kSkipIfNone),
      member("groups", &R::groups, kDefault | kSkipIfEmpty), member("folds", &R::folds, kDefault | kSkipIfEmpty));
};

}  // namespace nomvik_data::json
