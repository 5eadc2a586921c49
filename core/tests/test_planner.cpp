// Source resolution of the planner against a literal reading of its rules.
//
// The planner does not hand every question to the path search: it skips the
// sources that cannot reach a port at all and searches the others over a
// registry cut down to the adapters that lead to the port's representation.
// That must never change an answer. Here, on thousands of small random
// registries, policies, sources and ports (with ties, flagged and forbidden
// adapters, hop bounds, cycles and overflowing costs), `resolve_source` and
// whole single-source plans are compared with a resolution written straight
// from the rules: every (type, representation) pair in port order, declared
// ranks from the native representation or the catalog, the search over the
// whole registry, and a second search to settle an ambiguity.
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nomvik_data/adapter.hpp"
#include "nomvik_data/adapter_json.hpp"
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/builtin_models_json.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/planner.hpp"
#include "nomvik_data/planner_json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Few nodes, so that cycles are common, in two clusters with adapters
// leading from the first into the second but not back, so that a port's
// representation is often reachable through only part of the registry. Two
// catalog names, so that declared ranks come from the catalog too
// (signal_1d and tabular_numeric both have rank 2 there).
struct Node {
  const char* type;
  const char* rep;
};
const Node kNodes[2][4] = {{{"T", "a"}, {"T", "b"}, {"T", "c"}, {"U", "a"}},
                           {{"T", "signal_1d"}, {"table", "tabular_numeric"}, {"U", "b"}, {"T", "d"}}};
const char* const kTypes[] = {"T", "U", "table"};
const char* const kReps[] = {"a", "b", "c", "d", "signal_1d", "tabular_numeric"};

template <class Id>
Id id(const std::string& text) {
  return nd::fixed_id<Id>(text);
}

nd::RepresentationSpec representation(const std::string& rid, const std::string& type, std::optional<int> rank) {
  nd::RepresentationSpec r;
  r.id = id<nd::RepresentationId>(rid);
  r.type_id = id<nd::TypeId>(type);
  r.container = "ndarray";
  nd::AxisSpec sample;
  sample.name = "sample";
  sample.kind = nd::AxisKind::Sample;
  r.axes.push_back(sample);
  if (rank) {
    for (int k = 1; k < *rank; ++k) {
      nd::AxisSpec f;
      f.name = "f" + std::to_string(k);
      f.kind = nd::AxisKind::Feature;
      r.axes.push_back(f);
    }
    r.rank = static_cast<std::uint64_t>(*rank);
  } else {
    r.ragged = true;
  }
  return r;
}

struct Case {
  nd::AdapterRegistry registry;
  nd::PlanningPolicy policy;
  nd::SourceDescriptor source;
  nd::InputPortSpec port;
};

Case random_case(std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto node_in = [&](std::size_t cluster) { return kNodes[cluster][pick(4)]; };
  auto node = [&] { return node_in(pick(2)); };
  auto type = [&] { return std::string(kTypes[pick(std::size(kTypes))]); };
  auto rep = [&] { return std::string(kReps[pick(std::size(kReps))]); };

  Case c;
  nd::AdapterRegistrySpec spec;
  const std::size_t count = 4 + pick(24);
  for (std::size_t k = 0; k < count; ++k) {
    nd::AdapterSpec a;
    a.id = "x" + std::to_string(k);
    a.version = "1";
    if (k > 0 && chance(25)) {
      // A twin of an earlier adapter: equal chains, an ambiguity unless
      // flags or preferences set them apart.
      const nd::AdapterSpec& twin = spec.adapters[pick(k)];
      a.input_type = twin.input_type;
      a.input_representation = twin.input_representation;
      a.output_type = twin.output_type;
      a.output_representation = twin.output_representation;
      a.cost = twin.cost;
    } else {
      const std::size_t cluster = pick(2);
      const Node from = node_in(cluster);
      const Node to = node_in(chance(10) ? 1 : cluster);
      a.input_type = id<nd::TypeId>(from.type);
      a.input_representation = id<nd::RepresentationId>(from.rep);
      a.output_type = id<nd::TypeId>(to.type);
      a.output_representation = id<nd::RepresentationId>(to.rep);
      a.cost = chance(3) ? kMax - pick(2) : pick(4);
    }
    a.lossy = chance(10);
    a.stateful = chance(10);
    a.supervised = chance(5);
    a.fit_scope = a.stateful ? nd::FitScope::FoldTrain : nd::FitScope::Stateless;
    spec.adapters.push_back(std::move(a));
  }
  auto registry = nd::AdapterRegistry::from_spec(std::move(spec));
  if (!registry.ok()) {
    std::cerr << "registry rejected: " << registry.error().message() << "\n";
    std::abort();
  }
  c.registry = std::move(registry).value();

  c.policy.allow_lossy = chance(50);
  c.policy.allow_stateful = chance(50);
  c.policy.allow_supervised = chance(50);
  c.policy.require_user_choice_on_ambiguity = chance(70);
  for (std::size_t k = 0; k < count; ++k) {
    if (chance(8)) c.policy.forbidden_adapters.insert("x" + std::to_string(k));
    if (chance(8)) c.policy.preferred_adapters.insert("x" + std::to_string(k));
  }
  if (chance(30)) c.policy.max_hops = pick(4);

  const Node start = node();
  const std::optional<int> native_rank = chance(20) ? std::nullopt : std::optional<int>(1 + static_cast<int>(pick(3)));
  c.source.id = id<nd::SourceId>("s");
  c.source.name = "s";
  c.source.type_id = id<nd::TypeId>(start.type);
  c.source.native_representation = representation(start.rep, start.type, native_rank);
  c.source.sample_key = "k";

  c.port.name = "p";
  // Pairs taken from the nodes, most of the time, so that ports are often
  // reachable.
  for (std::size_t k = 0, n = 1 + pick(2); k < n; ++k) {
    const Node target = node();
    c.port.accepted_types.push_back(id<nd::TypeId>(chance(80) ? std::string(target.type) : type()));
    c.port.accepted_representations.push_back(id<nd::RepresentationId>(chance(80) ? std::string(target.rep) : rep()));
  }
  if (chance(30)) c.port.accepted_representations.push_back(id<nd::RepresentationId>(rep()));
  if (chance(50)) c.port.rank = 1 + pick(3);
  return c;
}

// The resolution as the rules read, over the whole registry.
std::optional<nd::ResolvedSource> literal_resolve(const Case& c) {
  const auto& native = c.source.native_representation;
  for (const nd::TypeId& t : c.port.accepted_types) {
    for (const nd::RepresentationId& r : c.port.accepted_representations) {
      std::optional<std::uint64_t> rank;
      if (r == native.id) {
        rank = native.rank;
      } else if (auto builtin = nd::find_builtin_representation(r.view())) {
        rank = builtin->rank;
      }
      if (c.port.rank && rank && *rank != *c.port.rank) continue;
      nd::PathResolution found = c.registry.find_path(c.source.type_id, native.id, t, r, c.policy);
      std::vector<nd::PlanIssue> issues = found.issues;
      if (found.requires_user_choice) {
        nd::PlanningPolicy settle = c.policy;
        settle.require_user_choice_on_ambiguity = false;
        found = c.registry.find_path(c.source.type_id, native.id, t, r, settle);
      }
      if (!found.path) continue;
      if (c.port.rank && !rank) {
        issues.push_back({"unverified_rank",
                          "input port `p` requires rank Some(" + std::to_string(*c.port.rank) +
                              "), but representation `" + r.str() + "` has no declared rank",
                          {}});
      }
      nd::ResolvedSource out;
      out.representation = r;
      out.path = *found.path;
      out.issues = issues;
      out.source = &c.source;
      return out;
    }
  }
  return std::nullopt;
}

std::string describe(const std::optional<nd::ResolvedSource>& r) {
  if (!r) return "unresolved";
  std::string out = r->representation.str() + " [";
  for (const auto& a : r->path.adapters) out += a.id + " ";
  out += "] total=" + std::to_string(r->path.total_cost) + " search=" + std::to_string(r->path.search_cost);
  for (const auto& i : r->issues) {
    out += " {" + i.code + "|" + i.message + "|";
    for (const auto& choice : i.choices) out += choice + "^";
    out += "}";
  }
  return out;
}

std::string describe(const Case& c) {
  std::string out = "source " + c.source.type_id.str() + "/" + c.source.native_representation.id.str() + " port";
  for (const auto& t : c.port.accepted_types) out += " " + t.str();
  out += " /";
  for (const auto& r : c.port.accepted_representations) out += " " + r.str();
  out += c.port.rank ? " rank " + std::to_string(*c.port.rank) : "";
  out += "\n    registry:";
  for (const auto& [aid, a] : c.registry.adapters())
    out += " " + aid + ":" + a.input_type.str() + "/" + a.input_representation.str() + ">" + a.output_type.str() +
           "/" + a.output_representation.str() + "=" + std::to_string(a.cost) + (a.lossy ? "L" : "") +
           (a.stateful ? "S" : "") + (a.supervised ? "V" : "");
  return out;
}

// The plan of a schema holding just this source, for a spec holding just
// this port (required), as the resolution predicts it.
std::string expected_plan(const Case& c, const std::optional<nd::ResolvedSource>& r) {
  if (!r) return "error: data contract validation failed: no source can satisfy required model input port `p`";
  std::string out = "materialize";
  for (const auto& a : r->path.adapters) out += " adapt:" + a.id;
  out += " join->" + r->representation.str() + " issues:" + std::to_string(r->issues.size());
  (void)c;
  return out;
}

std::string actual_plan(const Case& c) {
  nd::DatasetSchema schema;
  schema.dataset_id = "d";
  schema.sample_ids.push_back(id<nd::SampleId>("a"));
  schema.sources.push_back(c.source);
  nd::ModelInputSpec spec;
  spec.ports.push_back(c.port);
  nd::DataPlanRequest request;
  request.id = "plan";
  request.planning_policy = c.policy;
  auto plan = nd::plan_model_input(schema, spec, c.registry, request);
  if (!plan.ok()) return "error: " + plan.error().message();
  std::string out;
  for (const auto& step : plan.value().steps) {
    switch (step.kind) {
      case nd::DataPlanStepKind::Materialize: out += "materialize"; break;
      case nd::DataPlanStepKind::Adapt: out += " adapt:" + *step.adapter_id; break;
      case nd::DataPlanStepKind::Join: out += " join->" + step.output_representation->str(); break;
      default: out += " other"; break;
    }
  }
  return out + " issues:" + std::to_string(plan.value().issues.size());
}

void random_agreement() {
  std::mt19937_64 rng(71104);
  int resolved = 0;
  int ambiguous = 0;
  int unresolved = 0;
  for (int round = 0; round < 6000; ++round) {
    const Case c = random_case(rng);
    const auto expected = literal_resolve(c);
    const auto actual = nd::resolve_source(c.source, c.port, c.registry, c.policy);
    CHECK_EQ(describe(actual), describe(expected), "round " + std::to_string(round) + ": " + describe(c));
    CHECK_EQ(actual_plan(c), expected_plan(c, expected), "round " + std::to_string(round) + ": " + describe(c));
    if (!expected) {
      ++unresolved;
    } else {
      ++resolved;
      for (const auto& i : expected->issues) ambiguous += i.code == "ambiguous_path";
    }
  }
  std::cout << "resolved " << resolved << ", with an ambiguity " << ambiguous << ", unresolved " << unresolved
            << "\n";
  // The generator must keep producing every kind of outcome, or the
  // comparison above proves little.
  CHECK_MSG(resolved > 1000, "resolved cases: " + std::to_string(resolved));
  CHECK_MSG(unresolved > 1000, "unresolved cases: " + std::to_string(unresolved));
  CHECK_MSG(ambiguous > 100, "ambiguous cases: " + std::to_string(ambiguous));
}

}  // namespace

int main() {
  random_agreement();
  return test_summary();
}
