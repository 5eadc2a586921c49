#include "nomvik_data/planner.hpp"
#include "nomvik_data/planner_json.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvik_data/alignment.hpp"
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/builtin_models_json.hpp"
#include "nomvik_data/text.hpp"

namespace nomvik_data {

namespace {

// The declared rank of each builtin representation, the first catalog entry
// winning. The catalog is constant, so the table is built once and only read
// afterwards (function-local statics are initialised thread-safely).
const std::map<std::string, std::optional<std::uint64_t>, std::less<>>& builtin_ranks() {
  static const auto table = [] {
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> ranks;
    for (RepresentationSpec& r : builtin_representations()) ranks.try_emplace(r.id.str(), r.rank);
    return ranks;
  }();
  return table;
}

// R's declared rank for a source: the source's own native representation
// speaks for itself (even when it declares no rank), otherwise the catalog.
std::optional<std::uint64_t> declared_rank(const SourceDescriptor& source, const RepresentationId& r) {
  if (r == source.native_representation.id) return source.native_representation.rank;
  const auto& ranks = builtin_ranks();
  auto it = ranks.find(r.view());
  return it == ranks.end() ? std::nullopt : it->second;
}

using NodeKey = std::pair<std::string_view, std::string_view>;  // (data type, representation)

// Where adapter chains can end. The path search builds its graph from the
// whole registry on every call, and the planner asks it about every
// candidate source for every port, most of which cannot reach the port at
// all. So, once per target (data type, representation) and planning call,
// this walks the adapters the policy admits backwards from the target: a
// source outside the nodes found cannot reach it (no search needed), and a
// source inside can only use adapters between those nodes, so the search
// may run over a registry of just those adapters. Any chain to the target
// passes only through nodes that reach it, so the search finds the same
// chains, in the same order, with the same costs. (Whether a missing chain
// is "no_path" or "cost_overflow" may differ, but the planner drops those
// issues.)
class TargetIndex {
 public:
  struct Target {
    std::vector<bool> reaches;              // by node number
    std::optional<AdapterRegistry> local;   // none: search the whole registry
  };

  TargetIndex(const AdapterRegistry& registry, const PlanningPolicy& policy) {
    for (const auto& [id, adapter] : registry.adapters()) {
      // The same admission rule as the search's own.
      if (policy.forbidden_adapters.count(id)) continue;
      if (adapter.lossy && !policy.allow_lossy) continue;
      if (adapter.stateful && !policy.allow_stateful) continue;
      if (adapter.supervised && !policy.allow_supervised) continue;
      const int from = node({adapter.input_type.view(), adapter.input_representation.view()});
      const int to = node({adapter.output_type.view(), adapter.output_representation.view()});
      into_[to].emplace_back(from, &adapter);
      ++admitted_;
    }
  }

  // The node number of a (type, representation) pair that some admitted
  // adapter consumes or produces, or -1.
  int find(NodeKey key) const {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? -1 : it->second;
  }

  const Target& target(NodeKey key) {
    auto it = targets_.find(key);
    if (it != targets_.end()) return it->second;
    Target t;
    t.reaches.assign(into_.size(), false);
    std::vector<const AdapterSpec*> adapters;
    if (const int goal = find(key); goal >= 0) {
      std::vector<int> stack{goal};
      t.reaches[goal] = true;
      while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        for (const auto& [u, adapter] : into_[v]) {
          adapters.push_back(adapter);
          if (!t.reaches[u]) {
            t.reaches[u] = true;
            stack.push_back(u);
          }
        }
      }
    }
    // A local registry pays off when it is much smaller than the whole; the
    // copies kept for all targets together stay within twice the registry.
    if (adapters.size() * 2 <= admitted_ && copied_ + adapters.size() <= 2 * admitted_) {
      AdapterRegistrySpec copies;
      copies.adapters.reserve(adapters.size());
      for (const AdapterSpec* a : adapters) copies.adapters.push_back(*a);
      Result<AdapterRegistry> local = AdapterRegistry::from_spec(std::move(copies));
      if (local.ok()) {
        t.local = std::move(local).value();
        copied_ += adapters.size();
      }
    }
    return targets_.emplace(key, std::move(t)).first->second;
  }

 private:
  int node(NodeKey key) {
    auto [it, inserted] = nodes_.try_emplace(key, static_cast<int>(into_.size()));
    if (inserted) into_.emplace_back();
    return it->second;
  }

  // The keys view texts of the registry and of the model input spec's ports, both of
  // which outlive the planning call.
  std::map<NodeKey, int> nodes_;
  std::vector<std::vector<std::pair<int, const AdapterSpec*>>> into_;  // adapters by output node
  std::map<NodeKey, Target> targets_;
  std::size_t admitted_ = 0;
  std::size_t copied_ = 0;
};

// What one search settles for the planner: the chain to use, if any, and the
// issues to report with it.
struct Outcome {
  std::optional<AdapterPath> path;
  std::vector<PlanIssue> issues;
};

// Resolves sources against ports for one planning call. Many sources share
// their native (type, representation) pair, and the common-target search of
// multi-source ports asks the same questions again, so each distinct search
// is run once per call and its outcome reused; the searches are pure
// functions of their endpoints, the registry and the policy, all fixed for
// the call. Nothing outlives the call.
class Resolver {
 public:
  Resolver(const AdapterRegistry& registry, const PlanningPolicy& policy)
      : registry_(registry), policy_(policy), settle_policy_(policy), targets_(registry, policy) {
    settle_policy_.require_user_choice_on_ambiguity = false;
  }

  std::optional<ResolvedSource> resolve(const SourceDescriptor& source, std::string_view port_name,
                                        std::optional<std::size_t> port_rank, std::span<const TypeId> types,
                                        std::span<const RepresentationId> representations) {
    for (const TypeId& type : types) {
      for (const RepresentationId& r : representations) {
        const std::optional<std::uint64_t> rank = declared_rank(source, r);
        if (port_rank && rank && *rank != *port_rank) continue;
        const Outcome& found = search(source.type_id, source.native_representation.id, type, r);
        if (!found.path) continue;
        ResolvedSource out;
        out.representation = r;
        out.path = *found.path;
        out.issues = found.issues;
        out.source = &source;
        if (port_rank && !rank) {
          out.issues.push_back({"unverified_rank",
                                "input port `" + std::string(port_name) + "` requires rank Some(" +
                                    std::to_string(*port_rank) + "), but representation `" + r.str() +
                                    "` has no declared rank",
                                {}});
        }
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;

  const Outcome& search(const TypeId& from_type, const RepresentationId& from, const TypeId& to_type,
                        const RepresentationId& to) {
    Key key{from_type.view(), from.view(), to_type.view(), to.view()};
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;

    Outcome outcome;
    const AdapterRegistry* registry = &registry_;
    if (from_type != to_type || from != to) {
      const TargetIndex::Target& target = targets_.target({to_type.view(), to.view()});
      const int start = targets_.find({from_type.view(), from.view()});
      if (start < 0 || !target.reaches[start]) return memo_.emplace(key, std::move(outcome)).first->second;
      if (target.local) registry = &*target.local;
    }
    PathResolution first = registry->find_path(from_type, from, to_type, to, policy_);
    if (first.requires_user_choice) {
      // An ambiguity does not stop planning: report the choices and go on
      // with the first chain in id order.
      PathResolution settled = registry->find_path(from_type, from, to_type, to, settle_policy_);
      outcome.issues = std::move(first.issues);
      outcome.path = std::move(settled.path);
    } else if (first.path) {
      outcome.issues = std::move(first.issues);
      outcome.path = std::move(first.path);
    }
    // Without a path the attempt's issue ("no_path", "cost_overflow") is
    // left behind: a source that cannot reach a port is simply no candidate.
    return memo_.emplace(key, std::move(outcome)).first->second;
  }

  const AdapterRegistry& registry_;
  const PlanningPolicy& policy_;
  PlanningPolicy settle_policy_;
  TargetIndex targets_;
  // The keys view texts of the schema and the model input spec, which outlive the call.
  std::map<Key, Outcome> memo_;
};

std::string port_message(std::string_view before, const std::string& name, std::string_view after) {
  std::string out(before);
  out += '`';
  out += name;
  out += '`';
  out += after;
  return out;
}

// A multi-source port's sources must all end in the same representation:
// the first (type, representation) pair of the port that every one of them
// can reach wins, and its resolutions replace the individual ones.
Result<std::vector<ResolvedSource>> common_target(Resolver& resolver, const InputPortSpec& port,
                                                  const std::vector<ResolvedSource>& kept) {
  for (const TypeId& type : port.accepted_types) {
    for (const RepresentationId& r : port.accepted_representations) {
      std::vector<ResolvedSource> all;
      all.reserve(kept.size());
      for (const ResolvedSource& k : kept) {
        auto one = resolver.resolve(*k.source, port.name, port.rank, std::span(&type, 1), std::span(&r, 1));
        if (!one) break;
        all.push_back(std::move(*one));
      }
      if (all.size() == kept.size()) return all;
    }
  }
  return DataError::validation(
      port_message("model input port ", port.name, " has no common accepted representation for its sources"));
}

DataPlanStep make_step(DataPlanStepKind kind) {
  DataPlanStep step;
  step.kind = kind;
  step.fit_scope = FitScope::Stateless;
  step.requires_user_choice = false;
  return step;
}

}  // namespace

Result<std::vector<const SourceDescriptor*>> candidate_sources(const DatasetSchema& schema,
                                                               const DataPlanRequest& request) {
  std::vector<const SourceDescriptor*> out;
  if (!request.source_ids) {
    out.reserve(schema.sources.size());
    for (const SourceDescriptor& s : schema.sources) out.push_back(&s);
    std::stable_sort(out.begin(), out.end(),
                     [](const SourceDescriptor* a, const SourceDescriptor* b) { return a->id < b->id; });
    return out;
  }

  const std::vector<SourceId>& ids = *request.source_ids;
  std::set<std::string_view> seen;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (!seen.insert(ids[k].view()).second)
      return DataError::validation("data plan request contains duplicate source `" + ids[k].str() + "`")
          .at({"source_ids", k});
  }
  std::map<std::string_view, const SourceDescriptor*> by_id;
  for (const SourceDescriptor& s : schema.sources) by_id.try_emplace(s.id.view(), &s);
  out.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto it = by_id.find(ids[k].view());
    if (it == by_id.end())
      return DataError::validation("data plan request references unknown source `" + ids[k].str() + "`")
          .at({"source_ids", k});
    out.push_back(it->second);
  }
  return out;
}

std::optional<ResolvedSource> resolve_source(const SourceDescriptor& source, const InputPortSpec& port,
                                             const AdapterRegistry& registry, const PlanningPolicy& policy) {
  Resolver resolver(registry, policy);
  return resolver.resolve(source, port.name, port.rank, port.accepted_types, port.accepted_representations);
}

Result<DataPlan> plan_model_input(const DatasetSchema& schema, const ModelInputSpec& spec,
                                  const AdapterRegistry& registry, const DataPlanRequest& request) {
  NVD_TRY(schema.validate());
  NVD_TRY(spec.validate());
  if (trim_white_space(request.id).empty()) return DataError::validation("data plan request id is empty").at({"id"});
  NVD_ASSIGN(const std::vector<const SourceDescriptor*> candidates, candidate_sources(schema, request));

  Resolver resolver(registry, request.planning_policy);
  DataPlan plan;
  plan.id = request.id;
  std::size_t adapt_count = 0;
  std::size_t align_count = 0;
  std::optional<RepresentationId> output;

  for (std::size_t p = 0; p < spec.ports.size(); ++p) {
    const InputPortSpec& port = spec.ports[p];
    std::vector<ResolvedSource> resolved;
    for (const SourceDescriptor* source : candidates) {
      auto one = resolver.resolve(*source, port.name, port.rank, port.accepted_types, port.accepted_representations);
      if (one) resolved.push_back(std::move(*one));
    }
    if (port.multi_source && resolved.size() >= 2) {
      auto common = common_target(resolver, port, resolved);
      if (!common.ok()) return std::move(common).error().within({"ports", p});
      resolved = std::move(common).value();
    }
    if (resolved.empty()) {
      if (port.optional) continue;
      return DataError::validation(port_message("no source can satisfy required model input port ", port.name, ""))
          .at({"ports", p});
    }
    if (resolved.size() > 1 && !port.multi_source) {
      return DataError::validation(port_message("model input port ", port.name,
                                                " accepts one source but " + std::to_string(resolved.size()) +
                                                    " sources resolved"))
          .at({"ports", p});
    }

    const RepresentationId port_representation = resolved.front().representation;
    std::vector<std::string> branch_outputs;
    branch_outputs.reserve(resolved.size());
    for (ResolvedSource& r : resolved) {
      const SourceDescriptor& source = *r.source;
      for (PlanIssue& issue : r.issues) plan.issues.push_back(std::move(issue));

      DataPlanStep materialize = make_step(DataPlanStepKind::Materialize);
      materialize.source_id = source.id;
      materialize.output_representation = source.native_representation.id;
      std::string last = "src:" + source.id.str();
      materialize.metadata.emplace("output", json::Value(last));
      plan.steps.push_back(std::move(materialize));

      const RepresentationId* input = &source.native_representation.id;
      for (const AdapterSpec& adapter : r.path.adapters) {
        DataPlanStep adapt = make_step(DataPlanStepKind::Adapt);
        adapt.source_id = source.id;
        adapt.adapter_id = adapter.id;
        adapt.input_representation = *input;
        adapt.output_representation = adapter.output_representation;
        adapt.fit_scope = adapter.fit_scope;
        std::string name = "step:adapt:" + std::to_string(adapt_count++);
        adapt.metadata.emplace("adapter_params", json::Value(adapter.params));
        adapt.metadata.emplace("adapter_version", json::Value(adapter.version));
        adapt.metadata.emplace("input", json::Value(std::move(last)));
        adapt.metadata.emplace("output", json::Value(name));
        last = std::move(name);
        input = &adapter.output_representation;
        plan.steps.push_back(std::move(adapt));
      }
      branch_outputs.push_back(std::move(last));
    }

    json::Array join_inputs;
    if (branch_outputs.size() > 1) {
      auto mode_found = alignment_mode_from_fusion(spec.default_fusion);
      if (!mode_found.ok()) return std::move(mode_found).error().within({"default_fusion"});
      const AlignmentMode mode = mode_found.value();
      std::string name = "step:align:" + std::to_string(align_count++);
      DataPlanStep align = make_step(DataPlanStepKind::Align);
      align.input_representation = port_representation;
      align.output_representation = port_representation;
      NVD_ASSIGN(align.metadata, alignment_metadata(std::move(branch_outputs), name, mode));
      plan.steps.push_back(std::move(align));
      join_inputs.emplace_back(std::move(name));
    } else {
      join_inputs.emplace_back(std::move(branch_outputs.front()));
    }

    DataPlanStep join = make_step(DataPlanStepKind::Join);
    join.input_representation = port_representation;
    join.output_representation = port_representation;
    join.metadata.emplace("inputs", json::Value(std::move(join_inputs)));
    join.metadata.emplace("output", json::Value("port:" + port.name));
    plan.steps.push_back(std::move(join));

    output = port_representation;
  }

  if (!output) return DataError::validation("model input plan produced no outputs");
  plan.output_representation = std::move(*output);
  NVD_TRY(plan.validate());
  return plan;
}

}  // namespace nomvik_data
