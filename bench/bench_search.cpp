// Times AdapterRegistry::find_path on large and on adversarial registries.
//
//   random:   10,000 adapters over 2,000 (type, representation) nodes, costs
//             1..10, a few lossy / stateful / supervised ones;
//   unit:     the same graph with every cost 1, so ties are everywhere;
//   lattice:  20 layers of 4 parallel equal-cost adapters (4^20 equivalent
//             chains), asked with and without a user choice;
//   cycles:   1,000 zero-cost adapters back and forth between two nodes and
//             no way to the target;
//   bounded:  the random registry under max_hops 3.
//
// Prints the time per search (median of the runs) and what was found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "nomvik_data/adapter.hpp"
#include "nomvik_data/adapter_json.hpp"

namespace nd = nomvik_data;

namespace {

// Builds one adapter from an id, an input and an output (type, representation) pair and a cost,
// with the version always "1". The lossy, supervised and stateful flags are not set here, so
// callers that want them set them on the returned spec.
nd::AdapterSpec adapter(const std::string& id, const std::string& ft, const std::string& fr, const std::string& tt,
                        const std::string& tr, std::uint64_t cost) {
  nd::AdapterSpec a;
  a.id = id;
  a.version = "1";
  a.input_type = nd::fixed_id<nd::TypeId>(ft);
  a.input_representation = nd::fixed_id<nd::RepresentationId>(fr);
  a.output_type = nd::fixed_id<nd::TypeId>(tt);
  a.output_representation = nd::fixed_id<nd::RepresentationId>(tr);
  a.cost = cost;
  return a;
}

// Moves the adapters into a registry spec and builds the registry. If from_spec refuses it, the
// message is printed and the process exits with status 1, so every timing below runs on a registry
// that was accepted.
nd::AdapterRegistry build(std::vector<nd::AdapterSpec> adapters) {
  nd::AdapterRegistrySpec spec;
  spec.adapters = std::move(adapters);
  auto r = nd::AdapterRegistry::from_spec(std::move(spec));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The fixed seed makes each call with the same argument build the same registry. Node n (0..1999)
// becomes type "t"+(n%10) and representation "r"+(n/10); for example, node 1234 is t4, r123,
// giving 10 types by 200 representations. From and to are drawn independently, so they can be the
// same node.
std::vector<nd::AdapterSpec> random_adapters(bool unit_costs) {
  std::mt19937_64 rng(7);
  std::vector<nd::AdapterSpec> out;
  for (int k = 0; k < 10000; ++k) {
    const auto from = rng() % 2000;
    const auto to = rng() % 2000;
    auto a = adapter("adapter_" + std::to_string(k), "t" + std::to_string(from % 10), "r" + std::to_string(from / 10),
                     "t" + std::to_string(to % 10), "r" + std::to_string(to / 10), unit_costs ? 1 : 1 + rng() % 10);
    if (!unit_costs) {
      // With costs not fixed at 1, each flag is drawn with odds of 1 in 20, and every stateful
      // adapter also gets the FoldTrain fit scope.
      a.lossy = rng() % 20 == 0;
      a.supervised = rng() % 20 == 0;
      if (rng() % 20 == 0) {
        a.stateful = true;
        a.fit_scope = nd::FitScope::FoldTrain;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The four names handed to find_path, in its order: from type, from representation, to type, to
// representation.
struct Query {
  std::string ft, fr, tt, tr;
};

// Summarises a resolution as text: the number of adapters and the search cost of a found path, or
// else the code of the first issue and how many choices it offers. It reads issues.front(), so it
// expects at least one issue whenever no path is set.
std::string outcome(const nd::PathResolution& r) {
  if (r.path) return "path of " + std::to_string(r.path->adapters.size()) + ", search cost " +
                     std::to_string(r.path->search_cost);
  return r.issues.front().code + (r.issues.front().choices.empty()
                                      ? std::string()
                                      : " with " + std::to_string(r.issues.front().choices.size()) + " choices");
}

// Runs the whole query list `runs` times and divides each run's time by the query count; for
// example, 50 queries taking 100 ms give 2 ms per search. The sorted per-run values then give the
// median.
void time_queries(const char* name, const nd::AdapterRegistry& reg, const std::vector<Query>& queries,
                  const nd::PlanningPolicy& policy, int runs) {
  std::vector<double> per_search;
  std::string last;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& q : queries) {
      auto r = reg.find_path(nd::fixed_id<nd::TypeId>(q.ft), nd::fixed_id<nd::RepresentationId>(q.fr),
                             nd::fixed_id<nd::TypeId>(q.tt), nd::fixed_id<nd::RepresentationId>(q.tr), policy);
      // Only the first query of the first run is summarised; it is recognised by its address in
      // the vector.
      if (run == 0 && &q == &queries.front()) last = outcome(r);
    }
    auto end = std::chrono::steady_clock::now();
    per_search.push_back(std::chrono::duration<double, std::milli>(end - start).count() / queries.size());
  }
  // Index size/2 is the median for the odd run counts used here: with 5 runs it is index 2, and
  // with 21 runs it is index 10.
  std::sort(per_search.begin(), per_search.end());
  std::printf("%-34s %9.3f ms per search (%zu searches x %d runs; first: %s)\n", name,
              per_search[per_search.size() / 2], queries.size(), runs, last.c_str());
}

}  // namespace

int main() {
  // The queries use their own seed but the same node encoding as random_adapters, so they name
  // nodes of the random registry. Nothing ensures that a path exists between the two nodes of a
  // query.
  std::mt19937_64 rng(11);
  std::vector<Query> queries;
  for (int k = 0; k < 50; ++k) {
    const auto from = rng() % 2000;
    const auto to = rng() % 2000;
    queries.push_back({"t" + std::to_string(from % 10), "r" + std::to_string(from / 10), "t" + std::to_string(to % 10),
                       "r" + std::to_string(to / 10)});
  }
  // Allows the lossy, stateful and supervised adapters of the random registry. The unit-cost
  // registry sets none of those flags, so it is asked with a default policy.
  nd::PlanningPolicy everything;
  everything.allow_lossy = everything.allow_stateful = everything.allow_supervised = true;

  const auto random_reg = build(random_adapters(false));
  time_queries("random 10,000 adapters", random_reg, queries, everything, 5);
  nd::PlanningPolicy bounded = everything;
  bounded.max_hops = 3;
  time_queries("random 10,000 adapters, max_hops 3", random_reg, queries, bounded, 5);

  const auto unit_reg = build(random_adapters(true));
  time_queries("unit costs 10,000 adapters", unit_reg, queries, {}, 5);

  // Layer l holds 4 adapters, all from n{l} to n{l+1} at cost 5. Every route from n0 to n20
  // therefore takes 20 hops and costs 100, and there are 4^20 such routes, all equal.
  std::vector<nd::AdapterSpec> lattice;
  for (int l = 0; l < 20; ++l)
    for (int k = 0; k < 4; ++k)
      lattice.push_back(adapter("l" + std::to_string(l) + "_" + std::to_string(k), "t", "n" + std::to_string(l), "t",
                                "n" + std::to_string(l + 1), 5));
  const auto lattice_reg = build(lattice);
  const std::vector<Query> across = {{"t", "n0", "t", "n20"}};
  time_queries("lattice 20x4, user choice", lattice_reg, across, {}, 21);
  nd::PlanningPolicy settle;
  settle.require_user_choice_on_ambiguity = false;
  time_queries("lattice 20x4, settled", lattice_reg, across, settle, 21);
  nd::PlanningPolicy short_bound = settle;
  // One hop fewer than the 20 that every lattice route needs, so no route fits within the bound.
  short_bound.max_hops = 19;
  time_queries("lattice 20x4, max_hops 19", lattice_reg, across, short_bound, 21);

  std::vector<nd::AdapterSpec> cycles;
  // Each pair adds x to z and z to x at cost 0, giving 1,000 adapters in all, and none of them
  // leads to y.
  for (int k = 0; k < 500; ++k) {
    cycles.push_back(adapter("f" + std::to_string(k), "t", "x", "t", "z", 0));
    cycles.push_back(adapter("g" + std::to_string(k), "t", "z", "t", "x", 0));
  }
  const auto cycle_reg = build(cycles);
  time_queries("cycles 1,000 zero-cost adapters", cycle_reg, {{"t", "x", "t", "y"}}, {}, 21);
  return 0;
}
