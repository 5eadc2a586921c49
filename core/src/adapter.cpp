#include "nomvik_data/adapter.hpp"
#include "nomvik_data/adapter_json.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvik_data/text.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

// ---------------------------------------------------------------------------
// Validation

namespace {

bool name_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// Adapter ids, adapter versions and port names: not blank, and made of a
// slightly wider alphabet than identifiers ("/" and ":" are common in
// versioned names). The text is quoted untrimmed, as it stands.
Status check_name(std::string_view text, std::string_view label) {
  if (is_blank(text)) return DataError::validation(std::string(label) + " name is empty");
  for (char c : text) {
    if (!name_character(static_cast<unsigned char>(c)))
      return DataError::validation(std::string(label) + " `" + std::string(text) + "` contains unsupported characters");
  }
  return ok_status();
}

}  // namespace

Status AdapterSpec::validate() const {
  NVD_TRY_WITHIN(check_name(id, "adapter"), "id");
  NVD_TRY_WITHIN(check_name(version, "adapter version"), "version");
  if (!deterministic) return DataError::validation("adapter `" + id + "` is not deterministic").at({"deterministic"});
  if (stateful && fit_scope == FitScope::Stateless)
    return DataError::validation("stateful adapter `" + id + "` cannot use stateless fit scope").at({"fit_scope"});
  return ok_status();
}

Status ModelInputSpec::validate() const {
  if (ports.empty()) return DataError::validation("model input spec contains no ports").at({"ports"});
  for (std::size_t k = 0; k < ports.size(); ++k) {
    const InputPortSpec& port = ports[k];
    NVD_TRY_WITHIN(check_name(port.name, "input port"), "ports", k, "name");
    if (port.accepted_representations.empty())
      return DataError::validation("input port `" + port.name + "` accepts no representations")
          .at({"ports", k, "accepted_representations"});
    if (port.accepted_types.empty())
      return DataError::validation("input port `" + port.name + "` accepts no types")
          .at({"ports", k, "accepted_types"});
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      if (ports[earlier].name == port.name)
        return DataError::validation("duplicate model input port `" + port.name + "`").at({"ports", k, "name"});
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Registry

namespace {
std::string input_key(const AdapterSpec& adapter) {
  return adapter.input_type.str() + "/" + adapter.input_representation.str();
}
}  // namespace

Result<const AdapterSpec*> AdapterRegistry::admit(AdapterSpec adapter) {
  NVD_TRY(adapter.validate());
  auto at = adapters_.lower_bound(adapter.id);
  if (at != adapters_.end() && at->first == adapter.id)
    return DataError::validation("duplicate adapter id `" + adapter.id + "`").at({"id"});
  std::string key = adapter.id;
  return &adapters_.emplace_hint(at, std::move(key), std::move(adapter))->second;
}

Status AdapterRegistry::register_adapter(AdapterSpec adapter) {
  NVD_ASSIGN(const AdapterSpec* added, admit(std::move(adapter)));
  std::vector<std::string>& out = by_input_[input_key(*added)];
  out.insert(std::lower_bound(out.begin(), out.end(), added->id), added->id);
  return ok_status();
}

// The index is laid out once every adapter is in: walking the adapters in id
// order appends each input's ids already sorted. Inserting each id into its
// sorted place as it comes would cost the square of the adapters sharing one
// input.
Result<AdapterRegistry> AdapterRegistry::from_spec(AdapterRegistrySpec spec) {
  AdapterRegistry registry;
  for (std::size_t k = 0; k < spec.adapters.size(); ++k)
    NVD_TRY_WITHIN(registry.admit(std::move(spec.adapters[k])), "adapters", k);
  for (const auto& [id, adapter] : registry.adapters_) registry.by_input_[input_key(adapter)].push_back(id);
  return registry;
}

const AdapterSpec* AdapterRegistry::find(std::string_view id) const {
  auto it = adapters_.find(id);
  return it == adapters_.end() ? nullptr : &it->second;
}

Result<AdapterRegistry> adapter_registry_from_json(std::string_view text) {
  NVD_ASSIGN(AdapterRegistrySpec spec, json::read_document<AdapterRegistrySpec>(text));
  return AdapterRegistry::from_spec(std::move(spec));
}

PathResolution PathResolution::unresolved(std::string code, std::string message, std::vector<std::string> choices) {
  PathResolution out;
  out.requires_user_choice = !choices.empty();
  out.issues.push_back(PlanIssue{std::move(code), std::move(message), std::move(choices)});
  return out;
}

// ---------------------------------------------------------------------------
// Path search
//
// The graph: nodes are (data type, representation) pairs, edges the usable
// adapters. Every step cost is non-negative, so a chain that visits a node
// twice holds a cycle whose removal leaves a chain that is no dearer and
// shorter. Hence the chains minimal in (cost, hops) are simple, each of their
// prefixes is itself minimal for the node and hop count it reaches, and
// they are exactly the paths through the edges that are tight on a (cost,
// hops) shortest-path labelling. Finding the labelling is a Dijkstra (or,
// when max_hops cuts the cheapest chain short, a hop-layered pass that keeps
// per node only the labels that improve on fewer hops); listing the chains
// is a walk through the tight edges in id order that never enters a branch
// without a way to the target. Nothing is ever explored per chain, so many
// parallel or zero-cost adapters cannot multiply the work.

namespace {

__extension__ typedef unsigned __int128 Wide;
constexpr Wide kMaxCost = std::numeric_limits<std::uint64_t>::max();
constexpr Wide kInfinite = ~Wide(0);
constexpr std::uint64_t kNoHops = std::numeric_limits<std::uint64_t>::max();

struct Edge {
  const AdapterSpec* adapter;
  int to;
  Wide weight;     // the exact step cost
  bool overflows;  // the step cost does not fit in 64 bits: never usable
};

struct Graph {
  std::vector<std::vector<Edge>> out;  // per node, in ascending adapter id order
  int source = 0;
  int goal = 1;
  bool any_overflowing_step = false;
  Wide weight_total = 0;    // of the usable edges
  Wide declared_total = 0;  // likewise
};

using NodeKey = std::pair<std::string_view, std::string_view>;

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.first);
    return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Only the part of the registry reachable from `from` is built: nodes are
// numbered as the walk meets them and each node's edges come from the input
// index in ascending adapter id order, so every later stage sees the same
// graph it would see over the whole registry, minus what it could never reach.
Graph build_graph(const AdapterRegistry::Adapters& adapters,
                  const std::unordered_map<std::string, std::vector<std::string>>& by_input, NodeKey from,
                  NodeKey to, const PlanningPolicy& policy) {
  Graph g;
  std::unordered_map<NodeKey, int, NodeKeyHash> index;
  std::vector<NodeKey> keys;
  auto node = [&](NodeKey key) {
    auto [it, inserted] = index.try_emplace(key, static_cast<int>(g.out.size()));
    if (inserted) {
      g.out.emplace_back();
      keys.push_back(key);
    }
    return it->second;
  };
  g.source = node(from);
  g.goal = node(to);
  std::string lookup;
  // The goal is never left, so its edges are not needed; every other node met
  // is expanded once, in the order it was met.
  for (std::size_t u = 0; u < keys.size(); ++u) {
    if (static_cast<int>(u) == g.goal) continue;
    lookup.assign(keys[u].first);
    lookup += '/';
    lookup += keys[u].second;
    auto found = by_input.find(lookup);
    if (found == by_input.end()) continue;
    for (const std::string& id : found->second) {
      const AdapterSpec& adapter = adapters.find(id)->second;
      if (policy.forbidden_adapters.count(id)) continue;
      if (adapter.lossy && !policy.allow_lossy) continue;
      if (adapter.stateful && !policy.allow_stateful) continue;
      if (adapter.supervised && !policy.allow_supervised) continue;
      Wide weight = std::max<std::uint64_t>(adapter.cost, 1);
      if (adapter.lossy) weight += 1000000;
      if (adapter.stateful) weight += 100000;
      if (adapter.supervised) weight += 100000;
      if (policy.preferred_adapters.count(id)) weight -= 1;
      const bool overflows = weight > kMaxCost;
      const int to_node = node({adapter.output_type.view(), adapter.output_representation.view()});
      g.out[u].push_back(Edge{&adapter, to_node, weight, overflows});
      if (overflows) {
        g.any_overflowing_step = true;
      } else {
        g.weight_total += weight;
        g.declared_total += adapter.cost;
      }
    }
  }
  return g;
}

// The best known way to a node: least cost, then fewest hops, then least
// declared cost (the order in which chains would be taken).
struct Label {
  Wide cost = kInfinite;
  std::uint64_t hops = kNoHops;
  Wide declared = kInfinite;
  bool reached() const { return hops != kNoHops; }
  auto key() const { return std::tie(cost, hops, declared); }
};

// Dijkstra over (cost, hops, declared). The target is never left: a chain
// that reaches it ends there. Sums above 64 bits are not chains.
std::vector<Label> label_nodes(const Graph& g) {
  std::vector<Label> best(g.out.size());
  using Entry = std::tuple<Wide, std::uint64_t, Wide, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  best[g.source] = Label{0, 0, 0};
  queue.emplace(0, 0, 0, g.source);
  while (!queue.empty()) {
    auto [cost, hops, declared, u] = queue.top();
    queue.pop();
    if (std::tie(cost, hops, declared) != best[u].key() || u == g.goal) continue;
    for (const Edge& e : g.out[u]) {
      if (e.overflows || cost + e.weight > kMaxCost) continue;
      Label next{cost + e.weight, hops + 1, declared + e.adapter->cost};
      if (next.key() < best[e.to].key()) {
        best[e.to] = next;
        queue.emplace(next.cost, next.hops, next.declared, e.to);
      }
    }
  }
  return best;
}

// Hop-layered labels for a bounded chain length: layer j holds, for each node,
// the least cost over chains of exactly j adapters, kept only when it beats
// every chain of fewer adapters to that node (a dearer chain with more hops
// can never be part of a minimal chain: swapping in the cheaper, shorter one
// would give a smaller chain).
struct Layers {
  struct Entry {
    int node;
    std::uint64_t layer;
    Wide cost;
    Wide declared;
  };
  std::vector<Entry> entries;                          // by layer, then node
  std::vector<std::unordered_map<int, int>> at_layer;  // node -> entry index
};

Layers layer_nodes(const Graph& g, std::uint64_t max_layer) {
  Layers out;
  std::vector<Wide> best(g.out.size(), kInfinite);
  out.entries.push_back({g.source, 0, 0, 0});
  out.at_layer.push_back({{g.source, 0}});
  best[g.source] = 0;
  std::size_t layer_begin = 0;
  std::vector<std::pair<Wide, Wide>> candidate(g.out.size(), {kInfinite, kInfinite});
  std::vector<int> touched;
  for (std::uint64_t layer = 0; layer < max_layer; ++layer) {
    const std::size_t layer_end = out.entries.size();
    touched.clear();
    for (std::size_t k = layer_begin; k < layer_end; ++k) {
      const Layers::Entry from = out.entries[k];
      if (from.node == g.goal) continue;
      for (const Edge& e : g.out[from.node]) {
        if (e.overflows) continue;
        const Wide cost = from.cost + e.weight;
        if (cost > kMaxCost || cost >= best[e.to]) continue;
        const std::pair<Wide, Wide> next{cost, from.declared + e.adapter->cost};
        if (candidate[e.to].first == kInfinite) touched.push_back(e.to);
        candidate[e.to] = std::min(candidate[e.to], next);
      }
    }
    if (touched.empty()) break;
    std::sort(touched.begin(), touched.end());
    auto& map = out.at_layer.emplace_back();
    for (int v : touched) {
      map.emplace(v, static_cast<int>(out.entries.size()));
      out.entries.push_back({v, layer + 1, candidate[v].first, candidate[v].second});
      best[v] = candidate[v].first;
      candidate[v] = {kInfinite, kInfinite};
    }
    layer_begin = layer_end;
  }
  return out;
}

// The minimal chains as a DAG of states (nodes, or layer entries) joined by
// tight edges, from `start` to `goal`.
struct TightGraph {
  struct Step {
    const Edge* edge;
    int to;
  };
  std::vector<std::vector<Step>> out;  // per state, in ascending adapter id order
  std::vector<std::pair<Wide, std::uint64_t>> key;  // (cost, hops): strictly grows along every step
  int start = 0;
  int goal = 0;
};

TightGraph tight_from_labels(const Graph& g, const std::vector<Label>& labels) {
  TightGraph t;
  t.out.resize(g.out.size());
  t.key.resize(g.out.size());
  t.start = g.source;
  t.goal = g.goal;
  for (std::size_t u = 0; u < g.out.size(); ++u) {
    t.key[u] = {labels[u].cost, labels[u].hops};
    if (!labels[u].reached() || static_cast<int>(u) == g.goal) continue;
    for (const Edge& e : g.out[u]) {
      const Label& to = labels[e.to];
      if (!e.overflows && to.reached() && labels[u].cost + e.weight == to.cost && labels[u].hops + 1 == to.hops)
        t.out[u].push_back({&e, e.to});
    }
  }
  return t;
}

TightGraph tight_from_layers(const Graph& g, const Layers& layers, int goal_entry) {
  TightGraph t;
  const std::size_t n = layers.entries.size();
  t.out.resize(n);
  t.key.resize(n);
  t.start = 0;
  t.goal = goal_entry;
  const std::uint64_t last_layer = layers.entries[goal_entry].layer;
  for (std::size_t k = 0; k < n; ++k) {
    const Layers::Entry& from = layers.entries[k];
    t.key[k] = {from.cost, from.layer};
    if (from.node == g.goal || from.layer >= last_layer) continue;
    const auto& next = layers.at_layer[from.layer + 1];
    for (const Edge& e : g.out[from.node]) {
      if (e.overflows) continue;
      auto it = next.find(e.to);
      if (it != next.end() && from.cost + e.weight == layers.entries[it->second].cost)
        t.out[k].push_back({&e, it->second});
    }
  }
  return t;
}

struct Chains {
  std::vector<std::vector<const Edge*>> found;  // in ascending id order
  bool declared_overflow = false;               // a chain was passed over: its declared costs overflow
};

// Lists up to `limit` chains from start to goal through the tight edges, in
// ascending id order. A branch is entered only when it leads to the goal
// within 64-bit declared costs, so every step of the walk ends in a chain.
Chains list_chains(const TightGraph& t, std::size_t limit) {
  const std::size_t n = t.out.size();
  // Least declared cost from each state to the goal (kInfinite: no way).
  std::vector<int> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<int>(k);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return t.key[a] > t.key[b]; });
  std::vector<Wide> to_goal(n, kInfinite);
  to_goal[t.goal] = 0;
  for (int s : order) {
    if (s == t.goal) continue;
    for (const auto& step : t.out[s]) {
      if (to_goal[step.to] != kInfinite)
        to_goal[s] = std::min(to_goal[s], Wide(step.edge->adapter->cost) + to_goal[step.to]);
    }
  }

  Chains chains;
  struct Frame {
    int state;
    std::size_t next;
    Wide declared;
  };
  std::vector<Frame> stack{{t.start, 0, 0}};
  std::vector<const Edge*> path;
  while (!stack.empty() && chains.found.size() < limit) {
    Frame& top = stack.back();
    if (top.state == t.goal || top.next == t.out[top.state].size()) {
      if (top.state == t.goal) chains.found.push_back(path);
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const auto& step = t.out[top.state][top.next++];
    if (to_goal[step.to] == kInfinite) continue;
    const Wide declared = top.declared + step.edge->adapter->cost;
    if (declared + to_goal[step.to] > kMaxCost) {
      chains.declared_overflow = true;
      continue;
    }
    path.push_back(step.edge);
    stack.push_back({step.to, 0, declared});
  }
  return chains;
}

// Whether some chain the search may extend (ending off the target, with fewer
// than max_hops adapters) meets an adapter it cannot take because a cost
// overflows. Judged on the cheapest such chain to each node, since a dearer
// one only overflows sooner.
bool overflow_met(const Graph& g, const std::vector<Label>& labels, const PlanningPolicy& policy) {
  // A chain of extendable chains is simple, so no sum exceeds the totals.
  if (!g.any_overflowing_step && g.weight_total <= kMaxCost && g.declared_total <= kMaxCost) return false;
  if (policy.max_hops == std::size_t{0}) return false;  // nothing is ever extended
  std::vector<std::pair<Wide, Wide>> cheapest(g.out.size(), {kInfinite, kInfinite});
  bool layered = false;
  if (policy.max_hops) {
    for (std::size_t u = 0; u < g.out.size(); ++u)
      if (labels[u].reached() && labels[u].hops >= *policy.max_hops) layered = true;
  }
  if (layered) {
    // The cheapest chain to some node is too long to extend; a dearer, shorter
    // one may still be extended.
    const Layers layers = layer_nodes(g, *policy.max_hops - 1);
    for (const auto& e : layers.entries) cheapest[e.node] = std::min(cheapest[e.node], std::pair{e.cost, e.declared});
  } else {
    for (std::size_t u = 0; u < g.out.size(); ++u) {
      if (labels[u].reached() && (!policy.max_hops || labels[u].hops < *policy.max_hops))
        cheapest[u] = {labels[u].cost, labels[u].declared};
    }
  }
  for (std::size_t u = 0; u < g.out.size(); ++u) {
    if (cheapest[u].first == kInfinite || static_cast<int>(u) == g.goal) continue;
    for (const Edge& e : g.out[u]) {
      if (e.overflows || cheapest[u].first + e.weight > kMaxCost ||
          cheapest[u].second + e.adapter->cost > kMaxCost)
        return true;
    }
  }
  return false;
}

std::string join_ids(const std::vector<const Edge*>& chain) {
  std::string out;
  for (const Edge* e : chain) {
    if (!out.empty()) out += " -> ";
    out += e->adapter->id;
  }
  return out;
}

}  // namespace

PathResolution AdapterRegistry::find_path(const TypeId& from_type, const RepresentationId& from_representation,
                                          const TypeId& to_type, const RepresentationId& to_representation,
                                          const PlanningPolicy& policy) const {
  if (from_type == to_type && from_representation == to_representation) {
    PathResolution done;
    done.path.emplace();
    return done;
  }

  const Graph g = build_graph(adapters_, by_input_, {from_type.view(), from_representation.view()},
                              {to_type.view(), to_representation.view()}, policy);
  const std::vector<Label> labels = label_nodes(g);
  const std::size_t limit = policy.require_user_choice_on_ambiguity ? kMaxAmbiguousChoices : 1;

  Chains chains;
  const Label& goal = labels[g.goal];
  if (goal.reached() && (!policy.max_hops || goal.hops <= *policy.max_hops)) {
    chains = list_chains(tight_from_labels(g, labels), limit);
  } else if (goal.reached()) {
    // The cheapest chain is too long: the best chain within the bound is the
    // cheapest among those of at most max_hops adapters, with the fewest.
    // Labels on the target improve in cost as hops grow, so it is the last.
    const Layers layers = layer_nodes(g, *policy.max_hops);
    int goal_entry = -1;
    for (std::size_t k = 0; k < layers.entries.size(); ++k)
      if (layers.entries[k].node == g.goal) goal_entry = static_cast<int>(k);
    if (goal_entry >= 0) chains = list_chains(tight_from_layers(g, layers, goal_entry), limit);
  }

  if (chains.found.empty()) {
    const bool overflow = chains.declared_overflow || overflow_met(g, labels, policy);
    return PathResolution::unresolved(overflow ? "cost_overflow" : "no_path",
                                      "no adapter path from `" + from_type.str() + "/" + from_representation.str() +
                                          "` to `" + to_type.str() + "/" + to_representation.str() + "`",
                                      {});
  }
  if (chains.found.size() > 1) {
    std::vector<std::string> choices;
    choices.reserve(chains.found.size());
    for (const auto& chain : chains.found) choices.push_back(join_ids(chain));
    return PathResolution::unresolved("ambiguous_path", "multiple equivalent adapter paths require user choice",
                                      std::move(choices));
  }

  AdapterPath path;
  Wide total = 0;
  Wide search = 0;
  for (const Edge* e : chains.found.front()) {
    path.adapters.push_back(*e->adapter);
    total += e->adapter->cost;
    search += e->weight;
  }
  path.total_cost = static_cast<std::uint64_t>(total);
  path.search_cost = static_cast<std::uint64_t>(search);
  PathResolution found;
  found.path = std::move(path);
  return found;
}

}  // namespace nomvik_data
