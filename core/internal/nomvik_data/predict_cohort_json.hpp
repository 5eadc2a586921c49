// The JSON forms of the predict cohort record: the member tables and
// enumeration names the reader and writer are driven by. Internal: only sources
// that read or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/coordinator_relation_json.hpp"
#include "nomvik_data/predict_cohort.hpp"

template <>
struct nomvik_data::json::EnumInfo<nomvik_data::PredictCohortRole> {
  static constexpr std::string_view name = "PredictCohortRole";
  static constexpr std::array<std::string_view, 2> names = {"external_test", "inference"};
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::PredictCohort> {
  using R = nomvik_data::PredictCohort;
  static constexpr std::string_view name = "PredictCohort";
  // A cohort is a sealed record: a member it does not know may be content
  // its fingerprint does not cover, so it is refused rather than dropped.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::make_tuple(
      member("role", &R::role), member("physical_sample_ids", &R::physical_sample_ids),
      member("origin_sample_ids", &R::origin_sample_ids), member("target_names", &R::target_names),
      member("relation_fingerprint", &R::relation_fingerprint), member("relations", &R::relations),
      member("data_content_fingerprint", &R::data_content_fingerprint),
      member("target_content_fingerprint", &R::target_content_fingerprint, kSkipIfNone),
      member("cohort_fingerprint", &R::cohort_fingerprint));
};

