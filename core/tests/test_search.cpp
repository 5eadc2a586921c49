// The adapter path search, and the JSON forms of the records it consumes and
// produces.
//
// The search is checked three ways: by hand-made cases (including the cost
// overflow rules, which random costs never reach), against a deliberately
// naive best-first search written below that expands every partial chain as
// the search contract describes it, on thousands of small random registries,
// and on registries built to make that naive search explode.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nomvik_data/adapter.hpp"
#include "nomvik_data/adapter_json.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/plan_json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// Tests an adapter registry's path search and the JSON reading and writing of adapter, plan and
// policy records. Registries are built from compact A records and searched through a thin wrapper.
// describe flattens each result into one string, so expected and actual outcomes are compared as
// text. A naive search built from the same registry and policy must produce the identical string
// on the hand cases and on 60000 random registries, while adversarial registries run against the
// real search alone. JSON forms are checked by reading text and writing it back, comparing either
// the normalised output or the error message.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Building registries

struct A {
  // Adapter id; it must pass the registry's id rules, or make_registry aborts the run.
  std::string id;
  std::string from;  // "type/representation"
  std::string to;
  // Declared cost; 0 is accepted, and in the step cost it counts as 1.
  std::uint64_t cost = 1;
  // Each of the three flags excludes the adapter unless the policy allows it, and adds a penalty
  // to its step cost when allowed.
  bool lossy = false;
  // Also decides fit_scope in make_adapter: FoldTrain when set, Stateless otherwise.
  bool stateful = false;
  bool supervised = false;
};

// Splits at the first slash, so "T/X" gives {"T", "X"}; every caller passes a node written as
// type/representation.
std::pair<std::string, std::string> split(const std::string& node) {
  auto slash = node.find('/');
  return {node.substr(0, slash), node.substr(slash + 1)};
}

// Builds a full AdapterSpec from an A record, with version always "1"; fit_scope follows the
// stateful flag.
nd::AdapterSpec make_adapter(const A& a) {
  nd::AdapterSpec s;
  s.id = a.id;
  s.version = "1";
  auto [ft, fr] = split(a.from);
  auto [tt, tr] = split(a.to);
  s.input_type = nd::fixed_id<nd::TypeId>(ft);
  s.input_representation = nd::fixed_id<nd::RepresentationId>(fr);
  s.output_type = nd::fixed_id<nd::TypeId>(tt);
  s.output_representation = nd::fixed_id<nd::RepresentationId>(tr);
  s.cost = a.cost;
  s.lossy = a.lossy;
  s.stateful = a.stateful;
  s.supervised = a.supervised;
  s.fit_scope = a.stateful ? nd::FitScope::FoldTrain : nd::FitScope::Stateless;
  return s;
}

// Registers all records through AdapterRegistry::from_spec; a rejected registry aborts the whole
// run, since every test below assumes its registry was built.
nd::AdapterRegistry make_registry(const std::vector<A>& adapters) {
  nd::AdapterRegistrySpec spec;
  for (const A& a : adapters) spec.adapters.push_back(make_adapter(a));
  auto r = nd::AdapterRegistry::from_spec(std::move(spec));
  if (!r.ok()) {
    std::cerr << "registry rejected: " << r.error().message() << "\n";
    std::abort();
  }
  return std::move(r).value();
}

// Splits both endpoint strings and calls find_path with the given policy, or with a
// default-constructed PlanningPolicy when none is passed.
nd::PathResolution search(const nd::AdapterRegistry& reg, const std::string& from, const std::string& to,
                          const nd::PlanningPolicy& policy = {}) {
  auto [ft, fr] = split(from);
  auto [tt, tr] = split(to);
  return reg.find_path(nd::fixed_id<nd::TypeId>(ft), nd::fixed_id<nd::RepresentationId>(fr),
                       nd::fixed_id<nd::TypeId>(tt), nd::fixed_id<nd::RepresentationId>(tr), policy);
}

// One line that says everything about a resolution, for comparisons.
std::string describe(const nd::PathResolution& r) {
  // Fields are joined in a fixed order: the choice flag, then the path (each id followed by ',',
  // then total and search cost) or "nopath", then each issue as code|message|choices, with each
  // choice followed by '^'. Example: one adapter "a" of cost 3 gives "nochoice;path[a,] total=3
  // search=3;".
  std::string out = r.requires_user_choice ? "choice;" : "nochoice;";
  if (r.path) {
    out += "path[";
    for (const auto& a : r.path->adapters) out += a.id + ",";
    out += "] total=" + std::to_string(r.path->total_cost) + " search=" + std::to_string(r.path->search_cost) + ";";
  } else {
    out += "nopath;";
  }
  for (const auto& issue : r.issues) {
    out += "issue{" + issue.code + "|" + issue.message + "|";
    for (const auto& c : issue.choices) out += c + "^";
    out += "}";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The naive search: a best-first search over partial chains, re-pushing every
// chain that is not strictly beaten at its (node, hops). Exponential in bad
// cases, so used on small registries only.

struct NaiveState {
  // Current node as a (type, representation) pair.
  std::pair<std::string, std::string> node;
  // Adapter ids of the chain so far, in order; used to forbid reusing an adapter and to report the
  // chain.
  std::vector<std::string> ids;
  // Sum of step costs, the quantity the search minimises.
  std::uint64_t cost;
  // Sum of declared costs; it only breaks ties after cost and hops, and it is checked for
  // overflow.
  std::uint64_t declared;
  std::size_t hops;

  // Compared lexicographically through std::tie: cheapest first, then fewest hops, then lowest
  // declared cost, then node and id list, so the pop order is fully determined.
  auto key() const { return std::tie(cost, hops, declared, node, ids); }
};
// std::priority_queue pops its largest element, so ordering by "greater" puts the state with the
// smallest key on top.
struct NaiveLater {
  bool operator()(const NaiveState& a, const NaiveState& b) const { return a.key() > b.key(); }
};

nd::PathResolution naive_find_path(const nd::AdapterRegistry& reg, const std::string& from, const std::string& to,
                                   const nd::PlanningPolicy& policy) {
  const auto start = split(from);
  const auto goal = split(to);
  // Start equal to goal gives an empty path with no issues before any adapter or policy is looked
  // at, which is why max_hops 0 still succeeds there.
  if (start == goal) {
    nd::PathResolution r;
    r.path.emplace();
    return r;
  }
  // Outgoing adapters per input node, leaving out forbidden ones and those whose lossy, stateful
  // or supervised flag the policy disallows.
  std::map<std::pair<std::string, std::string>, std::vector<const nd::AdapterSpec*>> edges;
  for (const auto& [id, a] : reg.adapters()) {
    if (policy.forbidden_adapters.count(id)) continue;
    if ((a.lossy && !policy.allow_lossy) || (a.stateful && !policy.allow_stateful) ||
        (a.supervised && !policy.allow_supervised))
      continue;
    edges[{a.input_type.str(), a.input_representation.str()}].push_back(&a);
  }
  // Uses 128-bit arithmetic so a penalty added to a cost near kMax cannot wrap. The declared cost
  // is raised to at least 1, then 1000000 is added if lossy, 100000 if stateful and 100000 if
  // supervised, and 1 is taken off if preferred. Example: a stateful adapter of cost kMax gives
  // kMax + 100000, which sets overflow; a preferred adapter of cost 0 gives 1 - 1 = 0.
  auto step_cost = [&](const nd::AdapterSpec& a, bool& overflow) {
    __extension__ typedef unsigned __int128 Wide;
    Wide w = std::max<std::uint64_t>(a.cost, 1);
    if (a.lossy) w += 1000000;
    if (a.stateful) w += 100000;
    if (a.supervised) w += 100000;
    if (policy.preferred_adapters.count(a.id)) w -= 1;
    overflow = w > kMax;
    return static_cast<std::uint64_t>(w);
  };

  std::priority_queue<NaiveState, std::vector<NaiveState>, NaiveLater> queue;
  // Lowest step cost pushed so far for each (node, hops). Keying by hops as well keeps a dearer
  // chain with fewer hops alive, which matters when max_hops cuts the cheapest one.
  std::map<std::pair<std::pair<std::string, std::string>, std::size_t>, std::uint64_t> best;
  queue.push({start, {}, 0, 0, 0});
  best[{start, 0}] = 0;
  // Id lists of every chain that reached the goal at the best (cost, hops).
  std::vector<std::vector<std::string>> found;
  // (cost, hops) of the first chain popped at the goal; the queue order makes it the best.
  std::optional<std::pair<std::uint64_t, std::size_t>> best_key;
  // Set when any extension overflowed; it is reported only when no chain reached the goal.
  bool overflow = false;
  while (!queue.empty()) {
    NaiveState s = queue.top();
    queue.pop();
    // Every state popped after this one is no better, so the search stops; states that tie with
    // the best key are still processed, so every equal chain is collected.
    if (best_key && std::pair(s.cost, s.hops) > *best_key) break;
    // A chain that reaches the goal is recorded and never extended, so no chain passes through the
    // target.
    if (s.node == goal) {
      if (!best_key) best_key = std::pair(s.cost, s.hops);
      found.push_back(s.ids);
      continue;
    }
    // A chain already at max_hops is not extended, so an overflow on a step beyond the bound is
    // never met.
    if (policy.max_hops && s.hops >= *policy.max_hops) continue;
    auto it = edges.find(s.node);
    if (it == edges.end()) continue;
    for (const nd::AdapterSpec* a : it->second) {
      // An adapter is used at most once per chain; this bounds chain length by the adapter count
      // and ends zero-cost cycles.
      if (std::find(s.ids.begin(), s.ids.end(), a->id) != s.ids.end()) continue;
      bool step_overflow = false;
      std::uint64_t w = step_cost(*a, step_overflow);
      std::uint64_t cost = 0;
      std::uint64_t declared = 0;
      // Example: two steps of cost 2^63 sum to 2^64, which __builtin_add_overflow reports; cost
      // kMax - 7 plus 7 equals kMax exactly and fits.
      if (step_overflow || __builtin_add_overflow(s.cost, w, &cost) ||
          __builtin_add_overflow(s.declared, a->cost, &declared)) {
        overflow = true;
        continue;
      }
      std::pair<std::string, std::string> next{a->output_type.str(), a->output_representation.str()};
      auto rec = best.find({next, s.hops + 1});
      // Only a strictly lower recorded cost prunes; equal-cost chains are pushed again so that
      // ties, and thus ambiguities, survive.
      if (rec != best.end() && rec->second < cost) continue;
      best[{next, s.hops + 1}] = cost;
      NaiveState pushed{next, s.ids, cost, declared, s.hops + 1};
      pushed.ids.push_back(a->id);
      queue.push(std::move(pushed));
    }
  }
  const std::string message = "no adapter path from `" + from + "` to `" + to + "`";
  // The failure is cost_overflow when any extension overflowed and no_path otherwise; both carry
  // the same message and no choices.
  if (found.empty()) return nd::PathResolution::unresolved(overflow ? "cost_overflow" : "no_path", message, {});
  // Sorting the id lists makes the choice order, and the chain taken by front(), deterministic;
  // unique drops repeated chains.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // Several chains make the result ambiguous only when the policy asks for a user choice;
  // otherwise the first chain in sorted order is taken, e.g. "a" before "b".
  if (found.size() > 1 && policy.require_user_choice_on_ambiguity) {
    std::vector<std::string> choices;
    for (const auto& chain : found) {
      std::string c;
      // Choice text joins the ids with " -> ", e.g. "d -> e".
      for (const auto& id : chain) c += (c.empty() ? "" : " -> ") + id;
      choices.push_back(c);
    }
    return nd::PathResolution::unresolved("ambiguous_path", "multiple equivalent adapter paths require user choice",
                                          choices);
  }
  nd::PathResolution r;
  r.path.emplace();
  // total_cost sums declared costs and search_cost sums step costs; the overflow flag is ignored
  // because a chain that overflowed was never pushed.
  for (const auto& id : found.front()) {
    // Cannot miss, since every id came from reg.adapters().
    const nd::AdapterSpec* a = reg.find(id);
    bool ignored = false;
    r.path->adapters.push_back(*a);
    r.path->total_cost += a->cost;
    r.path->search_cost += step_cost(*a, ignored);
  }
  return r;
}

// Returns a default PlanningPolicy after one edit, so a case changes only the fields it names.
nd::PlanningPolicy policy_with(std::function<void(nd::PlanningPolicy&)> edit) {
  nd::PlanningPolicy p;
  edit(p);
  return p;
}

// ---------------------------------------------------------------------------
// Hand-made cases

struct Case {
  // Label shown when the case fails.
  const char* what;
  std::vector<A> adapters;
  std::string from;
  std::string to;
  // Policy passed unchanged to both searches.
  nd::PlanningPolicy policy;
  std::string expected;  // describe() of the result
};

// Expected describe() strings for unresolved searches from T/X to T/Y, shared by many cases.
const std::string kNoPathXY = "nochoice;nopath;issue{no_path|no adapter path from `T/X` to `T/Y`|}";
const std::string kOverflowXY = "nochoice;nopath;issue{cost_overflow|no adapter path from `T/X` to `T/Y`|}";

std::vector<Case> hand_cases() {
  const auto lossy_ok = policy_with([](auto& p) { p.allow_lossy = true; });
  const auto stateful_ok = policy_with([](auto& p) { p.allow_stateful = true; });
  const auto no_user_choice = policy_with([](auto& p) { p.require_user_choice_on_ambiguity = false; });
  // The expected strings encode the rules. Chains that tie on step cost and hops are ambiguous,
  // with sorted choices. At equal cost, fewer hops win. A lossy step of cost 1 costs 1000001, so
  // two lossless steps of 250 beat it. A preferred adapter's step costs one less, so p at 4 beats
  // q at 5. With max_hops 2, the cheapest chain a,b,c (3 hops) is cut, and d,e at 8 beats f at 20.
  return {
      {"same node, empty registry", {}, "T/X", "T/X", {}, "nochoice;path[] total=0 search=0;"},
      {"same node, max_hops 0",
       {{"a", "T/X", "T/Y"}},
       "T/X",
       "T/X",
       policy_with([](auto& p) { p.max_hops = 0; }),
       "nochoice;path[] total=0 search=0;"},
      {"same representation, other type needs an adapter",
       {},
       "T/X",
       "U/X",
       {},
       "nochoice;nopath;issue{no_path|no adapter path from `T/X` to `U/X`|}"},
      {"same representation, other type, with an adapter",
       {{"a", "T/X", "U/X", 3}},
       "T/X",
       "U/X",
       {},
       "nochoice;path[a,] total=3 search=3;"},
      {"empty registry", {}, "T/X", "T/Y", {}, kNoPathXY},
      {"two equal adapters are ambiguous",
       {{"b", "T/X", "T/Y", 2}, {"a", "T/X", "T/Y", 2}},
       "T/X",
       "T/Y",
       {},
       "choice;nopath;issue{ambiguous_path|multiple equivalent adapter paths require user choice|a^b^}"},
      {"two equal adapters, settled silently",
       {{"b", "T/X", "T/Y", 2}, {"a", "T/X", "T/Y", 2}},
       "T/X",
       "T/Y",
       no_user_choice,
       "nochoice;path[a,] total=2 search=2;"},
      {"fewer hops win at equal cost",
       {{"direct", "T/X", "T/Y", 2}, {"a", "T/X", "T/Z", 1}, {"b", "T/Z", "T/Y", 1}},
       "T/X",
       "T/Y",
       {},
       "nochoice;path[direct,] total=2 search=2;"},
      {"lossy adapter not allowed", {{"l", "T/X", "T/Y", 1, true}}, "T/X", "T/Y", {}, kNoPathXY},
      {"lossy adapter allowed", {{"l", "T/X", "T/Y", 1, true}}, "T/X", "T/Y", lossy_ok,
       "nochoice;path[l,] total=1 search=1000001;"},
      {"lossy adapter against a dearer lossless chain",
       {{"l", "T/X", "T/Y", 1, true}, {"a", "T/X", "T/Z", 250}, {"b", "T/Z", "T/Y", 250}},
       "T/X",
       "T/Y",
       lossy_ok,
       "nochoice;path[a,b,] total=500 search=500;"},
      {"preferred adapter wins a tie",
       {{"q", "T/X", "T/Y", 5}, {"p", "T/X", "T/Y", 5}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.preferred_adapters = {"p"}; }),
       "nochoice;path[p,] total=5 search=4;"},
      {"declared cost 0 counts as 1", {{"z", "T/X", "T/Y", 0}}, "T/X", "T/Y", {},
       "nochoice;path[z,] total=0 search=1;"},
      {"preferred, declared cost 0", {{"z", "T/X", "T/Y", 0}}, "T/X", "T/Y",
       policy_with([](auto& p) { p.preferred_adapters = {"z", "not-there"}; }),
       "nochoice;path[z,] total=0 search=0;"},
      {"forbidden adapter is never used", {{"f", "T/X", "T/Y", 1}}, "T/X", "T/Y",
       policy_with([](auto& p) { p.forbidden_adapters = {"f"}; }), kNoPathXY},
      {"forbidden beats preferred", {{"f", "T/X", "T/Y", 1}}, "T/X", "T/Y",
       policy_with([](auto& p) {
         // Forbidden adapters are dropped before any step is priced, so listing the same id as
         // preferred changes nothing.
         p.forbidden_adapters = {"f"};
         p.preferred_adapters = {"f"};
       }),
       kNoPathXY},
      {"max_hops 1 with only a two-step chain",
       {{"a", "T/X", "T/Z", 1}, {"b", "T/Z", "T/Y", 1}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 1; }),
       kNoPathXY},
      {"max_hops 2 with a two-step chain",
       {{"a", "T/X", "T/Z", 1}, {"b", "T/Z", "T/Y", 1}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 2; }),
       "nochoice;path[a,b,] total=2 search=2;"},
      {"max_hops cuts the cheapest chain: the cheapest short one wins",
       {{"a", "T/X", "T/P", 1}, {"b", "T/P", "T/Q", 1}, {"c", "T/Q", "T/Y", 1}, {"d", "T/X", "T/R", 4},
        {"e", "T/R", "T/Y", 4}, {"f", "T/X", "T/Y", 20}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 2; }),
       "nochoice;path[d,e,] total=8 search=8;"},
      {"max_hops cuts the cheapest chain, leaving a tie",
       {{"a", "T/X", "T/P", 1}, {"b", "T/P", "T/Q", 1}, {"c", "T/Q", "T/Y", 1}, {"d", "T/X", "T/R", 4},
        {"e", "T/R", "T/Y", 4}, {"g", "T/X", "T/S", 2}, {"h", "T/S", "T/Y", 6}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 2; }),
       "choice;nopath;issue{ambiguous_path|multiple equivalent adapter paths require user choice|d -> e^g -> h^}"},
      {"back and forth with no way to the target",
       {{"xy", "T/X", "T/Z", 0}, {"yx", "T/Z", "T/X", 0}},
       "T/X",
       "T/Y",
       {},
       kNoPathXY},
      {"a chain does not pass through the target",
       {{"a", "T/X", "T/Y", 1}, {"b", "T/Y", "T/Z", 1}, {"c", "T/Z", "T/Y", 1}},
       "T/X",
       "T/Y",
       {},
       "nochoice;path[a,] total=1 search=1;"},
      {"stateful adapter whose step cost overflows",
       {{"s", "T/X", "T/Y", kMax, false, true}},
       "T/X",
       "T/Y",
       stateful_ok,
       kOverflowXY},
      {"the same adapter without the stateful flag",
       {{"s", "T/X", "T/Y", kMax}},
       "T/X",
       "T/Y",
       {},
       "nochoice;path[s,] total=18446744073709551615 search=18446744073709551615;"},
      {"stateful, costly, but not allowed: no overflow is met",
       {{"s", "T/X", "T/Y", kMax, false, true}},
       "T/X",
       "T/Y",
       {},
       kNoPathXY},
      {"summed costs overflow",
       {{"a", "T/X", "T/Z", std::uint64_t{1} << 63}, {"b", "T/Z", "T/Y", std::uint64_t{1} << 63}},
       "T/X",
       "T/Y",
       {},
       kOverflowXY},
      {"summed costs overflow on one chain, another fits",
       {{"a", "T/X", "T/Z", std::uint64_t{1} << 63}, {"b", "T/Z", "T/Y", std::uint64_t{1} << 63},
        {"c", "T/X", "T/W", 5}, {"d", "T/W", "T/Y", 5}},
       "T/X",
       "T/Y",
       {},
       "nochoice;path[c,d,] total=10 search=10;"},
      {"summed costs reach the maximum exactly",
       {{"a", "T/X", "T/Z", kMax - 7}, {"b", "T/Z", "T/Y", 7}},
       "T/X",
       "T/Y",
       {},
       "nochoice;path[a,b,] total=18446744073709551615 search=18446744073709551615;"},
      {"an overflowing step beyond max_hops is never met",
       {{"a", "T/X", "T/Z", 1}, {"s", "T/Z", "T/W", kMax, false, true}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) {
         // After "a" the chain has one hop and stops, so "s" (step cost kMax + 100000) is never
         // priced.
         p.allow_stateful = true;
         p.max_hops = 1;
       }),
       kNoPathXY},
      {"an overflowing step within max_hops is met",
       {{"a", "T/X", "T/Z", 1}, {"s", "T/Z", "T/W", kMax, false, true}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) {
         // With two hops allowed, the chain through "a" tries "s" and the step overflows; since
         // nothing reaches T/Y, the failure is cost_overflow.
         p.allow_stateful = true;
         p.max_hops = 2;
       }),
       kOverflowXY},
      {"max_hops 0 extends nothing, not even into an overflow",
       {{"s", "T/X", "T/Y", kMax, false, true}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) {
         // The start chain has zero hops and is not extended, so "s" is never priced.
         p.allow_stateful = true;
         p.max_hops = 0;
       }),
       kNoPathXY},
      {"an overflowing step out of an unreachable node is never met",
       {{"s", "T/Z", "T/Y", kMax, false, true}},
       "T/X",
       "T/Y",
       stateful_ok,
       kNoPathXY},
      // The cheapest way to U has two adapters and may not be extended under
      // max_hops 2; the dear one-adapter way may, and overflows on "e".
      {"overflow met on a dearer chain that max_hops lets through",
       {{"c1", "T/X", "T/M", 1}, {"c2", "T/M", "T/U", 1}, {"d", "T/X", "T/U", kMax - 10}, {"e", "T/U", "T/V", 100}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 2; }),
       kOverflowXY},
      {"the same with max_hops 1: the overflowing extension is out of reach",
       {{"c1", "T/X", "T/M", 1}, {"c2", "T/M", "T/U", 1}, {"d", "T/X", "T/U", kMax - 10}, {"e", "T/U", "T/V", 100}},
       "T/X",
       "T/Y",
       policy_with([](auto& p) { p.max_hops = 1; }),
       kNoPathXY},
  };
}

// Each hand case runs through both the real search and the naive one and is held to the same
// expected string, so a new case has to stay small enough for the naive search.
void check_hand_cases() {
  for (const Case& c : hand_cases()) {
    auto reg = make_registry(c.adapters);
    CHECK_EQ(describe(search(reg, c.from, c.to, c.policy)), c.expected, c.what);
    // The naive search agrees wherever it is cheap to run.
    CHECK_EQ(describe(naive_find_path(reg, c.from, c.to, c.policy)), c.expected, std::string(c.what) + " (naive)");
  }
}

void check_path_contents() {
  // The path holds full copies of the adapters, in chain order.
  std::vector<A> adapters = {{"b2", "T/X", "U/Z", 3}, {"a1", "U/Z", "T/Y", 4}};
  auto reg = make_registry(adapters);
  auto r = search(reg, "T/X", "T/Y", {});
  CHECK(r.path.has_value());
  CHECK(r.issues.empty());
  // Guarded so the element accesses are skipped when the path has a different length; the checks
  // above have already reported that.
  if (r.path && r.path->adapters.size() == 2) {
    CHECK_EQ(r.path->adapters[0].id, std::string("b2"), "first adapter");
    CHECK_EQ(r.path->adapters[1].output_representation.str(), std::string("Y"), "second adapter copied");
    // Writing both to JSON compares every member of the copy with the registry's own entry.
    CHECK_EQ(json::write_document(r.path->adapters[0]), json::write_document(*reg.find("b2")), "copy is whole");
  }
}

// ---------------------------------------------------------------------------
// Random registries against the naive search

void check_random_registries() {
  // Fixed seed, so a failing round number can be reproduced.
  std::mt19937_64 rng(20240611);
  // Index in [0, n).
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> nodes = {"T/A", "T/B", "T/C", "U/A", "U/B"};
  // 14 ids, some containing '.', '-' or '_'. At most 12 adapters are drawn per round (4 chain
  // adapters plus up to 6 extras, or up to 12 extras), so the shuffled pool never runs out.
  const std::vector<std::string> id_pool = {"a", "a1", "a10", "b", "b.2", "c", "c-1", "d", "e", "f", "g", "h", "i_", "j"};
  // Cost 1 has four of the eight entries, so it is drawn half the time.
  const std::vector<std::uint64_t> costs = {0, 1, 1, 1, 1, 2, 2, 3};
  int compared = 0;
  int found = 0;
  int ambiguous = 0;
  int bound_mattered = 0;
  for (int round = 0; round < 60000; ++round) {
    // Three kinds of registry, in turn: unit step costs only, where ties (and
    // so ambiguities and hop counts) decide everything; mixed costs; and a
    // cheap chain through every node with dearer shortcuts, under a hop bound
    // that often cuts the cheap chain short.
    const int kind = round % 3;
    // Kind 2 uses all five nodes for its chain; the other kinds use 2 to 4 nodes.
    const std::size_t node_count = kind == 2 ? nodes.size() : 2 + pick(3);
    std::vector<std::string> ids = id_pool;
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<A> adapters;
    std::size_t next_id = 0;
    if (kind == 2) {
      // Chain T/A, T/B, T/C, U/A, U/B with step costs 0 or 1; the extras of kind 2 cost 2 to 6,
      // dearer than any chain step.
      for (std::size_t k = 0; k + 1 < node_count; ++k) adapters.push_back({ids[next_id++], nodes[k], nodes[k + 1], pick(2)});
    }
    const std::size_t extra = kind == 2 ? pick(7) : pick(13);
    for (std::size_t k = 0; k < extra; ++k) {
      A a;
      a.id = ids[next_id++];
      a.from = nodes[pick(node_count)];
      a.to = nodes[pick(node_count)];
      a.cost = kind == 0 ? pick(2) : kind == 1 ? costs[pick(costs.size())] : 2 + pick(5);
      // Each flag is set with probability 1/10, and below the policy allows each with probability
      // 1/2.
      a.lossy = pick(10) == 0;
      a.stateful = pick(10) == 0;
      a.supervised = pick(10) == 0;
      adapters.push_back(a);
    }
    nd::PlanningPolicy policy;
    policy.allow_lossy = pick(2) == 0;
    policy.allow_stateful = pick(2) == 0;
    policy.allow_supervised = pick(2) == 0;
    // Ambiguity is reported to the user in about two rounds of three.
    policy.require_user_choice_on_ambiguity = pick(3) != 0;
    // Ids are drawn from the whole pool, so some forbidden or preferred ids name no adapter in
    // this registry.
    for (const auto& id : id_pool) {
      if (pick(10) == 0) policy.forbidden_adapters.insert(id);
      if (pick(8) == 0) policy.preferred_adapters.insert(id);
    }
    // Kind 2 bounds the hops 4 times in 5, to 1 to 3 hops, against a 4-step chain; the other kinds
    // bound them half the time, to 0 to 4 hops.
    if (kind == 2 ? pick(5) != 0 : pick(2) == 0) policy.max_hops = kind == 2 ? 1 + pick(3) : pick(5);
    auto reg = make_registry(adapters);
    // Kind 2 always starts at T/A, the head of the cheap chain.
    const std::string from = kind == 2 ? nodes[0] : nodes[pick(node_count)];
    const std::string to = nodes[pick(node_count)];
    const std::string mine = describe(search(reg, from, to, policy));
    const std::string naive = describe(naive_find_path(reg, from, to, policy));
    // The long description is built only on a mismatch, so matching rounds stay cheap.
    if (mine != naive) {
      std::string where = "random round " + std::to_string(round) + " from " + from + " to " + to + ":";
      for (const A& a : adapters)
        where += " " + a.id + "(" + a.from + "->" + a.to + " c" + std::to_string(a.cost) + (a.lossy ? " L" : "") +
                 (a.stateful ? " S" : "") + (a.supervised ? " U" : "") + ")";
      if (policy.max_hops) where += " max_hops " + std::to_string(*policy.max_hops);
      CHECK_EQ(mine, naive, where);
    }
    ++compared;
    if (policy.max_hops) {
      // Copied, so the round's own policy stays as it was.
      nd::PlanningPolicy unbounded = policy;
      unbounded.max_hops.reset();
      const std::string free = describe(search(reg, from, to, unbounded));
      // The bound cut the cheapest chain and a dearer, shorter one was found.
      if (free != mine && mine.find("no_path") == std::string::npos) ++bound_mattered;
    }
    // Counts by substring of the describe string: "path[" marks a found path (including the empty
    // same-node path) and "ambiguous_path" an ambiguity; the rest are no_path or cost_overflow.
    if (mine.find("path[") != std::string::npos) ++found;
    if (mine.find("ambiguous_path") != std::string::npos) ++ambiguous;
  }
  std::cout << "random registries: " << compared << " compared, " << found << " found, " << ambiguous
            << " ambiguous, max_hops changed " << bound_mattered << "\n";
  // The generator must exercise all outcomes, or the comparison says little.
  CHECK_MSG(found > 5000 && ambiguous > 500 && compared - found - ambiguous > 5000 && bound_mattered > 300,
            "random registries cover found, ambiguous and unresolved: " + std::to_string(found) + " " +
                std::to_string(ambiguous) + " " + std::to_string(compared));
}

// ---------------------------------------------------------------------------
// Registries that make the naive search explode

// `layers` layers of `width` parallel adapters of equal cost: width^layers
// equivalent chains.
std::vector<A> lattice(int layers, int width, std::uint64_t cost) {
  // Node l is "T/n<l>"; adapter k of layer l is "l<ll>_<k>" with a two-digit layer, so for widths
  // up to 10 the ids sort by layer, then by index. Example: lattice(20, 4, 3) has 80 adapters and
  // 4^20 chains, each of cost 60.
  std::vector<A> out;
  for (int l = 0; l < layers; ++l) {
    for (int k = 0; k < width; ++k) {
      char id[32];
      std::snprintf(id, sizeof id, "l%02d_%d", l, k);
      out.push_back({id, "T/n" + std::to_string(l), "T/n" + std::to_string(l + 1), cost});
    }
  }
  return out;
}

void check_adversarial() {
  {
    // Only the real search runs on these registries.
    auto reg = make_registry(lattice(20, 4, 3));
    auto r = search(reg, "T/n0", "T/n20", {});
    // Yields "?" when there is not exactly one issue, so the check fails with a readable value.
    CHECK_EQ(r.issues.size() == 1 ? r.issues[0].code : std::string("?"), std::string("ambiguous_path"), "lattice");
    if (r.issues.size() == 1) {
      const auto& choices = r.issues[0].choices;
      // The choice list is cut to nd::kMaxAmbiguousChoices entries out of the 4^20 chains, and the
      // checks below expect the first ones in sorted order.
      CHECK_MSG(choices.size() == nd::kMaxAmbiguousChoices, "lattice lists the first 1000 chains");
      // Builds "l00_0 -> l01_0 -> ... -> l19_0", the smallest chain in id order.
      std::string first;
      for (int l = 0; l < 20; ++l) {
        char id[32];
        std::snprintf(id, sizeof id, "l%02d_0", l);
        first += (l ? " -> " : "") + std::string(id);
      }
      CHECK_EQ(choices.front(), first, "lattice first choice");
      // The last listed chain is number 999 counting from 0, and
      // 999 = 3*4^4 + 3*4^3 + 2*4^2 + 1*4 + 3: its last five adapters are
      // l15_3, l16_3, l17_2, l18_1, l19_3 (five ids of 5 bytes, four " -> ").
      CHECK_EQ(choices.back().substr(choices.back().size() - 41),
               std::string("l15_3 -> l16_3 -> l17_2 -> l18_1 -> l19_3"), "lattice 1000th choice");
      CHECK(std::is_sorted(choices.begin(), choices.end()));
    }
    nd::PlanningPolicy settle;
    settle.require_user_choice_on_ambiguity = false;
    auto s = search(reg, "T/n0", "T/n20", settle);
    // Settled silently, the path is the first chain, ending at l19_0, with 20 × 3 = 60 for both
    // costs, since no flag or preference applies.
    CHECK_MSG(s.path && s.path->adapters.size() == 20 && s.path->adapters.back().id == "l19_0" &&
                  s.path->total_cost == 60 && s.path->search_cost == 60,
              "lattice settled silently takes the first chain");
    // With max_hops below the chain length there is nothing to find.
    settle.max_hops = 19;
    // Every chain needs exactly 20 hops, so a bound of 19 leaves nothing and 20 suffices.
    CHECK_EQ(describe(search(reg, "T/n0", "T/n20", settle)),
             std::string("nochoice;nopath;issue{no_path|no adapter path from `T/n0` to `T/n20`|}"),
             "lattice with max_hops 19");
    settle.max_hops = 20;
    CHECK_MSG(search(reg, "T/n0", "T/n20", settle).path.has_value(), "lattice with max_hops 20");
  }
  {
    // Zero-cost adapters back and forth between two nodes, none to the target.
    std::vector<A> adapters;
    // 30 adapters each way between T/X and T/Z, none reaching T/Y; each has step cost 1, because a
    // declared 0 counts as 1.
    for (int k = 0; k < 30; ++k) {
      adapters.push_back({"f" + std::to_string(k), "T/X", "T/Z", 0});
      adapters.push_back({"g" + std::to_string(k), "T/Z", "T/X", 0});
    }
    auto reg = make_registry(adapters);
    CHECK_EQ(describe(search(reg, "T/X", "T/Y", {})), kNoPathXY, "zero-cost cycles without a target");
    nd::PlanningPolicy preferred;
    // Preferring every adapter drops each step cost to 0, so cost no longer grows around the
    // cycles.
    for (const A& a : adapters) preferred.preferred_adapters.insert(a.id);
    CHECK_EQ(describe(search(reg, "T/X", "T/Y", preferred)), kNoPathXY, "zero-step-cost cycles without a target");
  }
  {
    // A lattice whose layers also lead back: every chain may wander back and
    // forth, and one cheap way out exists at the end.
    std::vector<A> adapters = lattice(12, 3, 0);
    for (int l = 0; l < 12; ++l) adapters.push_back({"back" + std::to_string(l), "T/n" + std::to_string(l + 1),
                                                     "T/n" + std::to_string(l), 0});
    adapters.push_back({"out", "T/n12", "T/Y", 0});
    auto reg = make_registry(adapters);
    nd::PlanningPolicy settle;
    settle.require_user_choice_on_ambiguity = false;
    auto r = search(reg, "T/n0", "T/Y", settle);
    CHECK_MSG(r.path && r.path->adapters.size() == 13 && r.path->search_cost == 13, "wandering lattice");
  }
}

// ---------------------------------------------------------------------------
// JSON forms

template <class T>
std::string roundtrip(const std::string& text) {
  // Reads the text as T and writes it back; a read error becomes "error: " plus the JSON error
  // display, so success and failure are compared the same way.
  auto r = json::read_document<T>(text);
  if (!r.ok()) return "error: " + r.error().json_error().display();
  return json::write_document(r.value());
}

struct FormCase {
  const char* what;
  // A plain function pointer lets roundtrip instantiations for different record types share one
  // table.
  std::string (*run)(const std::string&);
  std::string text;
  std::string expected;
};

void check_json_forms() {
  // Written output lists every member in a fixed order, with defaults filled in and nested object
  // keys sorted. The array form is positional and must carry every member, so an InputPortSpec
  // array of three is rejected even though rank may be left out of the object form.
  const std::vector<FormCase> cases = {
      {"port with only its required members", roundtrip<nd::InputPortSpec>,
       R"({"name":"x","accepted_representations":["r"],"accepted_types":["t"]})",
       R"({"name":"x","accepted_representations":["r"],"accepted_types":["t"],"rank":null,"multi_source":false,"optional":false})"},
      {"port array form with rank", roundtrip<nd::InputPortSpec>, R"(["x",["r"],["t"],2])",
       R"({"name":"x","accepted_representations":["r"],"accepted_types":["t"],"rank":2,"multi_source":false,"optional":false})"},
      {"port array form without rank", roundtrip<nd::InputPortSpec>, R"(["x",["r"],["t"]])",
       "error: invalid length 3, expected struct InputPortSpec with 6 elements at line 1 column 17"},
      {"port array form too long", roundtrip<nd::InputPortSpec>, R"(["x",["r"],["t"],null,true,true,1])",
       "error: trailing characters at line 1 column 33"},
      {"port rank null", roundtrip<nd::InputPortSpec>,
       R"({"rank":null,"optional":true,"name":"x","accepted_representations":[],"accepted_types":[]})",
       R"({"name":"x","accepted_representations":[],"accepted_types":[],"rank":null,"multi_source":false,"optional":true})"},
      {"port multi_source null", roundtrip<nd::InputPortSpec>,
       R"({"name":"x","accepted_representations":[],"accepted_types":[],"multi_source":null})",
       "error: invalid type: null, expected a boolean at line 1 column 81"},
      {"spec without default_fusion", roundtrip<nd::ModelInputSpec>, R"({"ports":[]})",
       R"({"ports":[],"default_fusion":null})"},
      {"spec default_fusion sorted", roundtrip<nd::ModelInputSpec>,
       R"({"default_fusion":{"b":1,"a":[{"z":1,"y":2}]},"ports":[]})",
       R"({"ports":[],"default_fusion":{"a":[{"y":2,"z":1}],"b":1}})"},
      {"spec array form", roundtrip<nd::ModelInputSpec>, R"([[]])", R"({"ports":[],"default_fusion":null})"},
      {"spec empty array", roundtrip<nd::ModelInputSpec>, R"([])",
       "error: invalid length 0, expected struct ModelInputSpec with 2 elements at line 1 column 2"},
      {"spec of the wrong type", roundtrip<nd::ModelInputSpec>, R"("x")",
       "error: invalid type: string \"x\", expected struct ModelInputSpec at line 1 column 3"},
      {"adapter with defaults", roundtrip<nd::AdapterSpec>,
       R"({"id":"a","version":"1","input_type":"t","input_representation":"r","output_type":"t","output_representation":"q","cost":0,"fit_scope":"stateless"})",
       R"({"id":"a","version":"1","input_type":"t","input_representation":"r","output_type":"t","output_representation":"q","cost":0,"lossy":false,"supervised":false,"stateful":false,"deterministic":true,"fit_scope":"stateless","params":{}})"},
      {"adapter params sorted, largest cost", roundtrip<nd::AdapterSpec>,
       R"(["a","1","t","r","t","q",18446744073709551615,true,false,true,true,"fold_train",{"z":null,"m":1.5,"a":"\u00e9"}])",
       "{\"id\":\"a\",\"version\":\"1\",\"input_type\":\"t\",\"input_representation\":\"r\",\"output_type\":\"t\","
       "\"output_representation\":\"q\",\"cost\":18446744073709551615,\"lossy\":true,\"supervised\":false,"
       "\"stateful\":true,\"deterministic\":true,\"fit_scope\":\"fold_train\",\"params\":{\"a\":\"\xc3\xa9\",\"m\":1.5,"
       "\"z\":null}}"},
      {"adapter array form without fit_scope", roundtrip<nd::AdapterSpec>,
       R"(["a","1","t","r","t","q",1,false,false,false,true])",
       "error: invalid length 11, expected struct AdapterSpec with 13 elements at line 1 column 50"},
      {"adapter missing id and cost", roundtrip<nd::AdapterSpec>,
       R"({"version":"1","input_type":"t","input_representation":"r","output_type":"t","output_representation":"q","fit_scope":"stateless"})",
       "error: missing field `id` at line 1 column 129"},
      {"adapter cost -1", roundtrip<nd::AdapterSpec>, R"(["a","1","t","r","t","q",-1,false,false,false,true,"stateless"])",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {"adapter cost 1.5", roundtrip<nd::AdapterSpec>, R"(["a","1","t","r","t","q",1.5])",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {"adapter unknown fit scope", roundtrip<nd::AdapterSpec>,
       R"(["a","1","t","r","t","q",1,false,false,false,true,"train"])",
       "error: unknown variant `train`, expected one of `stateless`, `fold_train`, `full_train`, `inference_only` at "
       "line 1 column 57"},
      {"registry without adapters", roundtrip<nd::AdapterRegistrySpec>, R"({})", R"({"adapters":[]})"},
      {"registry array form", roundtrip<nd::AdapterRegistrySpec>, R"([])", R"({"adapters":[]})"},
      {"step with only kind and fit scope", roundtrip<nd::DataPlanStep>, R"({"kind":"join","fit_scope":"full_train"})",
       R"({"kind":"join","source_id":null,"adapter_id":null,"input_representation":null,"output_representation":null,"fit_scope":"full_train","requires_user_choice":false,"metadata":{}})"},
      {"step array form needs its optional members", roundtrip<nd::DataPlanStep>, R"(["materialize","s1"])",
       "error: invalid length 2, expected struct DataPlanStep with 8 elements at line 1 column 20"},
      {"step array form", roundtrip<nd::DataPlanStep>,
       R"(["adapt","s1","a",null,"q","inference_only",true,{"output":"o","input":"i"}])",
       R"({"kind":"adapt","source_id":"s1","adapter_id":"a","input_representation":null,"output_representation":"q","fit_scope":"inference_only","requires_user_choice":true,"metadata":{"input":"i","output":"o"}})"},
      {"step unknown kind", roundtrip<nd::DataPlanStep>, R"({"kind":"split","fit_scope":"stateless"})",
       "error: unknown variant `split`, expected one of `materialize`, `adapt`, `align`, `join`, `collate` at line 1 "
       "column 15"},
      {"step source id outside the grammar", roundtrip<nd::DataPlanStep>,
       R"({"kind":"materialize","source_id":"a b","fit_scope":"stateless"})",
       "error: invalid identifier `a b`: identifier contains unsupported characters at line 1 column 39"},
      {"issue array form", roundtrip<nd::PlanIssue>, R"(["c","m"])", R"({"code":"c","message":"m","choices":[]})"},
      {"issue missing message", roundtrip<nd::PlanIssue>, R"({"code":"c"})",
       "error: missing field `message` at line 1 column 12"},
      {"plan array form", roundtrip<nd::DataPlan>, R"(["p",[],"r"])",
       R"({"id":"p","steps":[],"output_representation":"r","issues":[]})"},
      {"plan duplicate member", roundtrip<nd::DataPlan>, R"({"id":"p","id":"q"})",
       "error: duplicate field `id` at line 1 column 14"},
      {"plan of the wrong type", roundtrip<nd::DataPlan>, R"(7)",
       "error: invalid type: integer `7`, expected struct DataPlan at line 1 column 1"},
      {"policy, empty object", roundtrip<nd::PlanningPolicy>, R"({})",
       R"({"allow_lossy":false,"allow_stateful":false,"allow_supervised":false,"forbidden_adapters":[],"preferred_adapters":[],"require_user_choice_on_ambiguity":true,"max_hops":null})"},
      {"policy sets dedupe and sort", roundtrip<nd::PlanningPolicy>,
       R"({"forbidden_adapters":["b","a","b"],"preferred_adapters":["not an id!"],"max_hops":3})",
       R"({"allow_lossy":false,"allow_stateful":false,"allow_supervised":false,"forbidden_adapters":["a","b"],"preferred_adapters":["not an id!"],"require_user_choice_on_ambiguity":true,"max_hops":3})"},
      {"policy array form of six", roundtrip<nd::PlanningPolicy>, R"([true,true,true,[],[],false])",
       "error: invalid length 6, expected struct PlanningPolicy with 7 elements at line 1 column 28"},
      {"policy array form of seven", roundtrip<nd::PlanningPolicy>, R"([true,false,true,["x"],[],false,null])",
       R"({"allow_lossy":true,"allow_stateful":false,"allow_supervised":true,"forbidden_adapters":["x"],"preferred_adapters":[],"require_user_choice_on_ambiguity":false,"max_hops":null})"},
      {"policy empty array", roundtrip<nd::PlanningPolicy>, R"([])",
       "error: invalid length 0, expected struct PlanningPolicy with 7 elements at line 1 column 2"},
      {"policy of the wrong type", roundtrip<nd::PlanningPolicy>, R"(null)",
       "error: invalid type: null, expected struct PlanningPolicy at line 1 column 4"},
  };
  // The case label names the failing form.
  for (const auto& c : cases) CHECK_EQ(c.run(c.text), c.expected, c.what);
}

void check_registry_building() {
  // The registry iterates by id whatever the document order was.
  auto reg = make_registry({{"b", "T/X", "T/Y"}, {"a", "T/X", "T/Y"}, {"a/2:x", "T/X", "T/Y"}});
  // Iteration follows id order: "a" is a prefix of "a/2:x" and sorts first, and both sort before
  // "b".
  std::string order;
  for (const auto& [id, a] : reg.adapters()) order += id + ",";
  CHECK_EQ(order, std::string("a,a/2:x,b,"), "registry order");
  CHECK(reg.find("a/2:x") != nullptr);
  CHECK(reg.find("c") == nullptr);

  // A failed registration leaves the registry as it was.
  nd::AdapterSpec dup = make_adapter({"a", "T/Q", "T/R"});
  // The spec reuses id "a" with different endpoints.
  auto s = reg.register_adapter(dup);
  CHECK_EQ(s.ok() ? std::string("ok") : s.error().message(),
           std::string("data contract validation failed: duplicate adapter id `a`"), "duplicate id");
  // The original "a" still outputs representation Y, not the rejected spec's R.
  CHECK(reg.adapters().size() == 3 && reg.find("a")->output_representation.str() == "Y");
  // The space in "c d" is outside the id grammar.
  nd::AdapterSpec bad = make_adapter({"c d", "T/Q", "T/R"});
  s = reg.register_adapter(bad);
  CHECK_EQ(s.ok() ? std::string("ok") : s.error().message(),
           std::string("data contract validation failed: adapter `c d` contains unsupported characters"), "bad id");
  CHECK(reg.adapters().size() == 3);
}

}  // namespace

// The deterministic checks run first, then the 60000-round comparison and the adversarial
// registries.
int main() {
  check_hand_cases();
  check_path_contents();
  check_registry_building();
  check_json_forms();
  check_random_registries();
  check_adversarial();
  // The exit status is whatever test_summary returns.
  return test_summary();
}
