// Coordinator relations.
//
// A coordinator relation is one unit a pipeline coordinator schedules: a
// physical sample, a sample seen through one source, a single observation, or
// a combination of observations of one sample. A relation set is what an
// envelope and a predict cohort carry; a sample relation table converts into
// one (one observation unit per row).
//
// Relation sets in real use hold hundreds of thousands of records, so every
// check here is O(n log n): lookups go through indexes built once per call,
// never through scans of the whole set per record.
//
// Threads: a large set may be checked on a second thread started and joined
// within the call. Thread-safe in the usual way of values: records share
// nothing, so several threads may read one record at once; a record being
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
#include "nomvik_data/model.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/relation.hpp"

namespace nomvik_data {

// ---------------------------------------------------------------------------
// Coordinator relations

enum class CoordinatorEntityUnitLevel : std::uint8_t { PhysicalSample, SourceSample, Observation, Combo };

struct CoordinatorRelation {
  CoordinatorEntityUnitLevel unit_level = CoordinatorEntityUnitLevel::Observation;
  std::optional<std::string> unit_id;  // overrides the derived unit id
  ObservationId observation_id;
  SampleId sample_id;
  std::optional<SourceId> source_id;
  std::optional<std::string> rep_id;
  std::optional<TargetId> target_id;
  std::optional<GroupId> group_id;
  std::optional<SampleId> origin_sample_id;  // sample of the origin observation
  std::optional<std::string> derived_unit_id;  // required for combo units
  std::vector<ObservationId> component_observation_ids;
  std::optional<double> sample_influence_weight;
  std::optional<std::string> quality_flag;
  bool is_augmented = false;
  bool excluded = false;
  json::Object metadata;
  std::vector<std::string> tags;

  // The unit the coordinator schedules: unit_id when given, otherwise derived
  // from the unit level. Fails on a malformed free-text member first.
  Result<std::string> effective_unit_id() const;

  friend bool operator==(const CoordinatorRelation&, const CoordinatorRelation&) = default;
};

struct CoordinatorRelationSet {
  std::vector<CoordinatorRelation> records;

  Status validate() const;
  // SHA-256 of the records sorted by effective unit id; record order does
  // not matter.
  Result<std::string> fingerprint() const;
  // The canonical text the fingerprint digests.
  Result<std::string> canonical_json() const;

  friend bool operator==(const CoordinatorRelationSet&, const CoordinatorRelationSet&) = default;
};

// One observation unit per row, ordered by observation id; the table is
// validated first and the result is validated before it is returned.
Result<CoordinatorRelationSet> coordinator_relations_from_sample_table(const SampleRelationTable& table);

// The form check of a declared fingerprint: exactly 64 ASCII hexadecimal
// digits of either case, else "{label} fingerprint must be a 64-character hex
// digest". An upper-case fingerprint passes here but never equals a
// recomputed one.
Status validate_fingerprint(std::string_view label, std::string_view fingerprint);

}  // namespace nomvik_data
