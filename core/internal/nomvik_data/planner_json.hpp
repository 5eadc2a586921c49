// The JSON forms of the planning request: the member tables and enumeration
// names the reader and writer are driven by. Internal: only sources that read
// or write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/adapter_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/planner.hpp"

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::DataPlanRequest> {
  using R = nomvik_data::DataPlanRequest;
  static constexpr std::string_view name = "DataPlanRequest";
  static constexpr bool deny_unknown_fields = false;
  // Only `id` is required, in the array form too; a policy given as null is
  // not a policy (the reader's type error), while source_ids null is none.
  static constexpr auto members =
      std::make_tuple(member("id", &R::id), member("source_ids", &R::source_ids, kDefault),
                      member("planning_policy", &R::planning_policy, kDefault));
};
