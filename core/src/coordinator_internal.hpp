// What the coordinator's source files share: the index of borrowed texts
// they look rows, sources and samples up in, the conversion of a table's
// rows into relations, and the envelope's checks and assembly that both the
// record path and the envelope writer run. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"
#include "nomvik_data/string_set.hpp"
#include "nomvik_data/relation_checks.hpp"

namespace nomvik_data::coordinator_internal {

inline DataError fail(std::string message) { return DataError::validation(std::move(message)); }

// Borrowed text -> position, keeping the first position of a text: no
// allocation per entry, which matters at hundreds of thousands of entries.
class ViewIndex {
 public:
  explicit ViewIndex(std::size_t expected) : table_(expected) {}
  // Returns whether the key was added.
  bool insert(std::string_view key, std::size_t position) {
    return table_.try_emplace(key, static_cast<std::uint32_t>(position)).second;
  }
  const std::uint32_t* find(std::string_view key) const { return table_.find(key); }
  bool contains(std::string_view key) const { return table_.contains(key); }
  void prefetch(std::string_view key) const { table_.prefetch(key); }

 private:
  StringMap<std::uint32_t> table_;
};

// ---- the table's rows as relations (relations_from_table.cpp)

// Observation id -> row of a validated table (the first row of an id).
ViewIndex index_rows(const std::vector<SampleRelation>& rows);
// The observation units of a validated table's rows in observation-id order
// (a stable sort of the row order).
Result<CoordinatorRelationSet> units_in_observation_order(const std::vector<SampleRelation>& rows,
                                                          const ViewIndex& row_of);

// ---- the envelope's checks and assembly (envelope.cpp)

ViewIndex index_sources(const DatasetSchema& schema);
ViewIndex index_samples(const DatasetSchema& schema);
// Every step's source is one of the schema's.
Status check_plan_sources(const ViewIndex& sources, const DataPlan& plan);
// The rules of a row against the schema that look at the row alone (an
// augmented row's origin needs the other rows).
Status check_row_alone(const DatasetSchema& schema, const ViewIndex& sources, const ViewIndex& samples,
                       const SampleRelation& row);
// The envelope from its checked parts: the fingerprints computed, the
// members set, the envelope's own rules run (bar the relation set's, which a
// set converted from a valid table cannot fail).
Result<CoordinatorDataPlanEnvelope> assemble_envelope(Result<std::string> schema_fingerprint, DataPlan plan,
                                                      std::optional<CoordinatorRelationSet> relations,
                                                      std::optional<std::string> relation_fingerprint);

}  // namespace nomvik_data::coordinator_internal
