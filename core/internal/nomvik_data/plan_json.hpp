// The JSON forms of the data plan records: the member tables and enumeration
// names the reader and writer are driven by. Internal: only sources that read
// or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan.hpp"

template <>
struct nomvik_data::json::EnumInfo<nomvik_data::FitScope> {
  static constexpr std::string_view name = "FitScope";
  static constexpr std::array<std::string_view, 4> names = {"stateless", "fold_train", "full_train",
                                                            "inference_only"};
};

template <>
struct nomvik_data::json::EnumInfo<nomvik_data::DataPlanStepKind> {
  static constexpr std::string_view name = "DataPlanStepKind";
  static constexpr std::array<std::string_view, 5> names = {"materialize", "adapt", "align", "join", "collate"};
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::DataPlanStep> {
  using S = nomvik_data::DataPlanStep;
  static constexpr std::string_view name = "DataPlanStep";
  static constexpr bool deny_unknown_fields = false;
  // The four optional members have no default of their own: in the array
  // form they must be given (null for none), because fit_scope follows them.
  static constexpr auto members = std::make_tuple(
      member("kind", &S::kind), member("source_id", &S::source_id), member("adapter_id", &S::adapter_id),
      member("input_representation", &S::input_representation),
      member("output_representation", &S::output_representation), member("fit_scope", &S::fit_scope),
      member("requires_user_choice", &S::requires_user_choice, kDefault), member("metadata", &S::metadata, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::PlanIssue> {
  using I = nomvik_data::PlanIssue;
  static constexpr std::string_view name = "PlanIssue";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(member("code", &I::code), member("message", &I::message),
                                                  member("choices", &I::choices, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::DataPlan> {
  using P = nomvik_data::DataPlan;
  static constexpr std::string_view name = "DataPlan";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members =
      std::make_tuple(member("id", &P::id), member("steps", &P::steps),
                      member("output_representation", &P::output_representation),
                      member("issues", &P::issues, kDefault));
};
