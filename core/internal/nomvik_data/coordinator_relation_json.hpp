// The JSON forms of the coordinator relation records: the member tables and
// enumeration names the reader and writer are driven by. Internal: only sources
// that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/coordinator_relation.hpp"

template <>
struct nomvik_data::json::EnumInfo<nomvik_data::CoordinatorEntityUnitLevel> {
  static constexpr std::string_view name = "CoordinatorEntityUnitLevel";
  static constexpr std::array<std::string_view, 4> names = {"physical_sample", "source_sample", "observation",
                                                            "combo"};
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::CoordinatorRelation> {
  using R = nomvik_data::CoordinatorRelation;
  static constexpr std::string_view name = "CoordinatorRelation";
  static constexpr bool deny_unknown_fields = false;
  // The optional texts and identifiers are always written (null for none),
  // so in the array form they must be given; only what follows is_augmented
  // may be left off the end.
  static constexpr auto members = std::make_tuple(
      member("unit_level", &R::unit_level, kDefault), member("unit_id", &R::unit_id),
      member("observation_id", &R::observation_id), member("sample_id", &R::sample_id),
      member("source_id", &R::source_id), member("rep_id", &R::rep_id), member("target_id", &R::target_id),
      member("group_id", &R::group_id), member("origin_sample_id", &R::origin_sample_id),
      member("derived_unit_id", &R::derived_unit_id),
      member("component_observation_ids", &R::component_observation_ids, kDefault),
      member("sample_influence_weight", &R::sample_influence_weight), member("quality_flag", &R::quality_flag),
      member("is_augmented", &R::is_augmented, kDefault),
      member("excluded", &R::excluded, kDefault | kSkipIfFalse),
      member("metadata", &R::metadata, kDefault | kSkipIfEmpty), member("tags", &R::tags, kDefault | kSkipIfEmpty));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::CoordinatorRelationSet> {
  using R = nomvik_data::CoordinatorRelationSet;
  static constexpr std::string_view name = "CoordinatorRelationSet";
  static constexpr bool deny_unknown_fields = false;
  // An absent list reads as empty; validation rejects it.
  static constexpr auto members = std::make_tuple(member("records", &R::records, kDefault));
};
