// The planner: given a dataset schema, a model input spec, an adapter
// registry and a request, which steps turn the dataset's sources into exactly
// what each model port accepts?
//
// For every port the planner picks the sources that can feed it, finds for
// each the adapter chain from its native representation to a representation
// the port accepts (AdapterRegistry::find_path), and lays the result out as
// a DataPlan: per source a materialize step and one adapt step per adapter,
// an align step when several sources feed the port, and the port's join
// step, all wired together by named outputs:
//   materialize of source s   "src:{s}"
//   n-th adapt step of plan   "step:adapt:{n}"
//   m-th align step of plan   "step:align:{m}"
//   join of port p            "port:{p}"
// (n and m count across the whole plan). Ambiguous chains and ranks that
// cannot be checked do not stop planning; they become plan issues.
//
// Cost: per port and source one path search (see AdapterRegistry); the plan
// returned is the only thing kept. Thread-safe: the planner keeps no state and
// only reads its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvik_data/adapter.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/plan.hpp"

namespace nomvik_data {

// What to plan. Read only, never written.
struct DataPlanRequest {
  std::string id;  // the plan's id; must not be blank
  // The sources the planner may use, in the order to try them; none means
  // every source of the schema (in id order).
  std::optional<std::vector<SourceId>> source_ids;
  PlanningPolicy planning_policy;
};

// One source bound to one port.
struct ResolvedSource {
  RepresentationId representation;  // the accepted representation the chain ends in
  AdapterPath path;                 // possibly no adapters
  std::vector<PlanIssue> issues;    // "ambiguous_path", "unverified_rank"
  const SourceDescriptor* source = nullptr;  // borrowed from the schema
};

// The sources the planner may use: every source of the schema in ascending
// id order, or those the request names, in its order. A repeated or unknown
// id in the request is a Validation error.
Result<std::vector<const SourceDescriptor*>> candidate_sources(const DatasetSchema& schema,
                                                               const DataPlanRequest& request);

// The first (accepted type, accepted representation) pair of the port, in
// the port's order, that the source can reach, with its chain and issues; or
// nothing when the source cannot feed the port. Everything is borrowed, and
// the result borrows `source`.
std::optional<ResolvedSource> resolve_source(const SourceDescriptor& source, const InputPortSpec& port,
                                             const AdapterRegistry& registry, const PlanningPolicy& policy);

// The validated plan, or the first error: the schema's and the model input spec's own
// validation, the request's faults, a port that cannot be fed, an alignment
// policy that names no mode, or the finished plan's data-flow check.
Result<DataPlan> plan_model_input(const DatasetSchema& schema, const ModelInputSpec& spec,
                                  const AdapterRegistry& registry, const DataPlanRequest& request);

}  // namespace nomvik_data
