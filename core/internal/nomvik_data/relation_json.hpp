// The JSON forms of the sample relation table and fold set records: the member
// tables and enumeration names the reader and writer are driven by. Internal:
// only sources that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation.hpp"

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::AugmentationMetadata> {
  using R = nomvik_data::AugmentationMetadata;
  static constexpr std::string_view name = "AugmentationMetadata";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("transform_id", &R::transform_id), member("params_fingerprint", &R::params_fingerprint, kSkipIfNone),
      member("metadata", &R::metadata, kDefault | kSkipIfEmpty));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::SampleRelation> {
  using R = nomvik_data::SampleRelation;
  static constexpr std::string_view name = "SampleRelation";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("observation_id", &R::observation_id), member("sample_id", &R::sample_id),
      member("source_id", &R::source_id), member("target_id", &R::target_id), member("group_id", &R::group_id),
      member("origin_id", &R::origin_id), member("repetition_id", &R::repetition_id),
      member("augmented", &R::augmented, kDefault), member("excluded", &R::excluded, kDefault),
      member("metadata", &R::metadata, kDefault), member("tags", &R::tags, kDefault | kSkipIfEmpty),
      member("augmentation", &R::augmentation, kSkipIfNone));
  // In the array form the optional identifiers, always written, must be
  // given (null for absent ones): only the members after repetition_id may
  // be left off the end.
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::SampleRelationTable> {
  using R = nomvik_data::SampleRelationTable;
  static constexpr std::string_view name = "SampleRelationTable";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("rows", &R::rows));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::FoldAssignment> {
  using R = nomvik_data::FoldAssignment;
  static constexpr std::string_view name = "FoldAssignment";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("fold_id", &R::fold_id), member("train_sample_ids", &R::train_sample_ids),
      member("validation_sample_ids", &R::validation_sample_ids),
      member("metadata", &R::metadata, kDefault | kSkipIfEmpty));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::FoldSet> {
  using R = nomvik_data::FoldSet;
  static constexpr std::string_view name = "FoldSet";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &R::id), member("sample_ids", &R::sample_ids), member("folds", &R::folds),
      member("sample_groups", &R::sample_groups, kDefault | kSkipIfEmpty));
};
