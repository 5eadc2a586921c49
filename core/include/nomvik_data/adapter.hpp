// Model input specs, adapters and the adapter registry.
//
// A model declares what it consumes as a ModelInputSpec: named input ports,
// each accepting some data types and representations in order of preference.
// Data is converted from one (data type, representation) pair to another by
// adapters (AdapterSpec); a registry document (AdapterRegistrySpec) lists
// them, and AdapterRegistry is its validated, id-indexed form.
//
// AdapterRegistry::find_path searches the registry for the cheapest chain of
// adapters between two pairs under a PlanningPolicy. See its comment for the
// exact contract; the planner builds on it.
//
// Cost: validating a spec is linear in its size (one index of ids); building a
// registry indexes the adapters once by id and by input pair, O(n log n);
// find_path visits only the part of the registry reachable from its start.
// Thread-safe in the usual way of values: records share nothing, so several
// threads may read one record at once; a record being changed must not be read
// meanwhile. A built AdapterRegistry is not changed by its const members, so it
// may be searched from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json_value.hpp"
#include "nomvik_data/plan.hpp"

namespace nomvik_data {

struct InputPortSpec {
  std::string name;
  std::vector<RepresentationId> accepted_representations;  // in order of preference
  std::vector<TypeId> accepted_types;                      // in order of preference, tried first
  std::optional<json::MachineWord> rank;                   // judged by the planner, not here
  bool multi_source = false;
  bool optional = false;
};

struct ModelInputSpec {
  std::vector<InputPortSpec> ports;
  // Free-form fusion settings; the planner reads its "alignment" member.
  std::optional<json::Value> default_fusion;

  // The first fault, as a Validation error. Ports are checked in order, each
  // one's own defects before the comparison with the ports before it.
  Status validate() const;
};

struct AdapterSpec {
  std::string id;
  std::string version;
  TypeId input_type;
  RepresentationId input_representation;
  TypeId output_type;
  RepresentationId output_representation;
  std::uint64_t cost = 0;
  bool lossy = false;
  bool supervised = false;
  bool stateful = false;
  bool deterministic = true;
  FitScope fit_scope = FitScope::Stateless;
  json::Object params;  // carried through unchanged

  Status validate() const;
};

struct AdapterRegistrySpec {
  std::vector<AdapterSpec> adapters;  // document order
};

// The options of one adapter search (read from a planning request, never
// written back by the library).
struct PlanningPolicy {
  bool allow_lossy = false;
  bool allow_stateful = false;
  bool allow_supervised = false;
  std::set<std::string, std::less<>> forbidden_adapters;
  std::set<std::string, std::less<>> preferred_adapters;
  bool require_user_choice_on_ambiguity = true;
  std::optional<json::MachineWord> max_hops;
};

// A chain of adapters found by the search.
struct AdapterPath {
  std::vector<AdapterSpec> adapters;  // copies, in the order to apply them; empty when no conversion is needed
  std::uint64_t total_cost = 0;       // sum of the declared costs
  std::uint64_t search_cost = 0;      // sum of the step costs, the quantity the search minimised
};

// The outcome of one search: either a path and no issue, or no path and
// exactly one issue ("no_path", "cost_overflow" or "ambiguous_path").
struct PathResolution {
  std::vector<PlanIssue> issues;
  std::optional<AdapterPath> path;
  bool requires_user_choice = false;  // true exactly when the issue offers choices

  static PathResolution unresolved(std::string code, std::string message, std::vector<std::string> choices);
};

// At most this many equivalent chains are listed as the choices of an
// "ambiguous_path" issue (the first ones in id order). Their number can grow
// exponentially with the registry (k parallel adapters on each of L layers
// give k^L chains), and a user cannot pick from more than this anyway.
inline constexpr std::size_t kMaxAmbiguousChoices = 1000;

// A validated registry: every adapter passed AdapterSpec::validate and no two
// share an id. Iterates in ascending byte order of the ids.
class AdapterRegistry {
 public:
  using Adapters = std::map<std::string, AdapterSpec, std::less<>>;

  AdapterRegistry() = default;  // empty

  // Registers the adapters in document order; the first failure is returned
  // (an adapter's own defects come before a repeated id).
  static Result<AdapterRegistry> from_spec(AdapterRegistrySpec spec);

  // Validates and inserts one adapter; on failure the registry is unchanged.
  Status register_adapter(AdapterSpec adapter);

  const Adapters& adapters() const { return adapters_; }
  const AdapterSpec* find(std::string_view id) const;

  // The cheapest chain of adapters converting (from_type, from_representation)
  // into (to_type, to_representation) under `policy`. Never fails; borrows
  // everything and keeps nothing.
  //
  // Adapters in policy.forbidden_adapters, and lossy / stateful / supervised
  // ones unless allowed, are not used. One application of an adapter costs
  //   max(cost, 1) + 1000000 if lossy + 100000 if stateful
  //     + 100000 if supervised - 1 if preferred,
  // computed exactly; an adapter whose step cost, or a chain whose summed
  // step or declared costs, would not fit in 64 bits is not used. A chain
  // uses each adapter at most once, has at most policy.max_hops adapters,
  // and does not pass through the target on its way.
  //
  // Among the chains that remain, those with the least summed step cost and,
  // among these, the fewest adapters are the candidates:
  //   - from equal to to: an empty path, costs 0 (even with no adapters);
  //   - no candidate: one issue, code "no_path", or "cost_overflow" when an
  //     adapter was passed over because of an overflow, message
  //     "no adapter path from `T/R` to `T'/R'`", no choices;
  //   - several candidates and policy.require_user_choice_on_ambiguity: one
  //     issue "ambiguous_path", message "multiple equivalent adapter paths
  //     require user choice", the candidates' id chains ("a -> b") as
  //     choices in ascending id order (at most kMaxAmbiguousChoices of them),
  //     requires_user_choice true, no path;
  //   - otherwise the candidate first in id order (compared id by id), with
  //     copies of its adapters, total_cost and search_cost.
  //
  // Runs in polynomial time whatever the registry: the candidates are the
  // paths through the edges that are tight on a (cost, hops) shortest-path
  // labelling, so equal-cost and zero-cost adapters, parallel or in cycles,
  // never multiply the work.
  PathResolution find_path(const TypeId& from_type, const RepresentationId& from_representation, const TypeId& to_type,
                           const RepresentationId& to_representation, const PlanningPolicy& policy) const;

 private:
  // Validates one adapter and adds it to adapters_ only (not to by_input_).
  Result<const AdapterSpec*> admit(AdapterSpec adapter);

  Adapters adapters_;
  // Adapter ids by input node ("type/representation"; "/" is outside the
  // identifier grammar), each list in ascending id order. The path search
  // walks out from the start node through this index, so a search costs
  // what the reachable part of the registry holds, not the whole registry:
  // planning many sources against a large registry stays linear in the
  // number of searches.
  std::unordered_map<std::string, std::vector<std::string>> by_input_;
};

// Reads a registry document and builds the registry from it (validating
// every adapter and rejecting repeated ids).
Result<AdapterRegistry> adapter_registry_from_json(std::string_view text);

}  // namespace nomvik_data
