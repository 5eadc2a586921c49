// The conversion of a sample relation table into coordinator relations: one
// observation unit per row, in observation-id order.
#include "nomvik_data/coordinator_relation.hpp"
#include "nomvik_data/coordinator_relation_json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "coordinator_internal.hpp"

namespace nomvik_data {

namespace coordinator_internal {

// Observation id -> row of a validated table (the first row of an id, as a
// search from the top would find, though validated ids are unique).
ViewIndex index_rows(const std::vector<SampleRelation>& rows) {
  ViewIndex row_of(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) row_of.insert(rows[k].observation_id.view(), k);
  return row_of;
}

// The observation units of a validated table's rows in observation-id order
// (a stable sort of the row order).
Result<CoordinatorRelationSet> units_in_observation_order(const std::vector<SampleRelation>& rows,
                                                          const ViewIndex& row_of) {
  const std::vector<std::size_t> order =
      order_by_text(rows.size(), [&](std::size_t k) { return rows[k].observation_id.view(); });
  CoordinatorRelationSet set;
  set.records.reserve(rows.size());
  // Every origin is looked up before any unit is made: one that names no row
  // fails the conversion.
  constexpr std::uint32_t kNoOrigin = 0xffffffffu;
  std::vector<std::uint32_t> origin_row(rows.size(), kNoOrigin);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SampleRelation& row = rows[k];
    if (!row.origin_id) continue;
    const std::uint32_t* origin = row_of.find(row.origin_id->view());
    if (!origin)
      return DataError::validation("origin `" + row.origin_id->str() + "` is not present as an observation")
          .at({"rows", k, "origin_id"});
    origin_row[k] = *origin;
  }

  for (std::size_t k : order) {
    const SampleRelation& row = rows[k];
    CoordinatorRelation r;
    r.unit_level = CoordinatorEntityUnitLevel::Observation;
    r.observation_id = row.observation_id;
    r.sample_id = row.sample_id;
    r.source_id = row.source_id;
    r.target_id = row.target_id;
    r.group_id = row.group_id;
    if (row.repetition_id) r.rep_id = row.repetition_id->str();
    if (origin_row[k] != kNoOrigin) r.origin_sample_id = rows[origin_row[k]].sample_id;
    r.is_augmented = row.augmented;
    r.excluded = row.excluded;
    r.metadata = row.metadata;
    r.tags = row.tags;
    set.records.push_back(std::move(r));
  }
  return set;
}

}  // namespace coordinator_internal

using namespace coordinator_internal;

Result<CoordinatorRelationSet> coordinator_relations_from_sample_table(const SampleRelationTable& table) {
  NVD_TRY(table.validate());
  NVD_ASSIGN(CoordinatorRelationSet set, units_in_observation_order(table.rows, index_rows(table.rows)));
  NVD_TRY(set.validate());
  return set;
}

}  // namespace nomvik_data
