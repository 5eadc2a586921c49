// Data plans: the recipe that turns dataset sources into what a model
// consumes. A plan is an ordered list of steps (materialize a source, apply an
// adapter, align, join, collate) wired together by named outputs in the
// steps' metadata, the representation the plan finally delivers, and the
// issues found while planning.
//
// DataPlan::validate checks that the steps form a sound data flow: every step
// consumes only names published by earlier steps, a name is published once
// (a source may be re-materialized into the same representation under the
// same name, which is what the planner does when two ports share a source),
// and representations line up where both sides declare one.
//
// FitScope lives here rather than with the adapters because steps carry it
// too, and the adapter records build on this header.
//
// Cost: validation is one pass over the steps with an index of the names
// published so far, O(n log n). Thread-safe in the usual way of values: records
// share nothing, so several threads may read one record at once; a record being
// changed must not be read meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json_value.hpp"

namespace nomvik_data {

// When an adapter (and the adapt step applying it) fits its state.
enum class FitScope : std::uint8_t { Stateless, FoldTrain, FullTrain, InferenceOnly };

enum class DataPlanStepKind : std::uint8_t { Materialize, Adapt, Align, Join, Collate };

struct DataPlanStep {
  DataPlanStepKind kind = DataPlanStepKind::Materialize;
  std::optional<SourceId> source_id;              // required for materialize
  std::optional<std::string> adapter_id;          // required for adapt
  std::optional<RepresentationId> input_representation;
  std::optional<RepresentationId> output_representation;
  FitScope fit_scope = FitScope::Stateless;
  bool requires_user_choice = false;              // carried through, never judged
  // Free-form; "input", "inputs" and "output" carry the data flow.
  json::Object metadata;
};

// A planning finding that does not fail the planning ("ambiguous_path",
// "unverified_rank", ...). `choices` lists the alternatives a user may pick.
struct PlanIssue {
  std::string code;
  std::string message;
  std::vector<std::string> choices;

  friend bool operator==(const PlanIssue&, const PlanIssue&) = default;
};

struct DataPlan {
  std::string id;
  std::vector<DataPlanStep> steps;
  RepresentationId output_representation;
  std::vector<PlanIssue> issues;

  // The first data-flow fault, as a Validation error; changes nothing.
  Status validate() const;
};

}  // namespace nomvik_data
