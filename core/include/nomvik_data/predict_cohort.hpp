// Predict cohorts: the samples a trained pipeline is applied to, either an
// external test set (targets known) or an inference set (targets unknown),
// with their coordinator relations and the fingerprints that pin down the
// cohort's content. A version-2 coordinator envelope carries one; an external
// test cohort must not share a physical or origin sample with the envelope's
// training relations.
//
// Cost: validation is O(n log n) in the cohort's relations. Thread-safe in the
// usual way of values: records share nothing, so several threads may read one
// record at once; a record being changed must not be read meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvik_data/coordinator_relation.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"

namespace nomvik_data {

enum class PredictCohortRole : std::uint8_t { ExternalTest, Inference };

struct PredictCohort {
  PredictCohortRole role = PredictCohortRole::ExternalTest;
  std::vector<SampleId> physical_sample_ids;  // strictly ascending
  std::vector<SampleId> origin_sample_ids;    // strictly ascending
  std::vector<std::string> target_names;      // non-blank, distinct, order kept
  std::string relation_fingerprint;           // CoordinatorRelationSet::fingerprint of relations
  CoordinatorRelationSet relations;
  std::string data_content_fingerprint;
  std::optional<std::string> target_content_fingerprint;  // exactly for external tests
  std::string cohort_fingerprint;                         // over all the members above

  // Checks the members and returns the fingerprint of the first eight.
  Result<std::string> fingerprint() const;
  // The canonical text that fingerprint() digests, after the same checks.
  Result<std::string> canonical_json() const;
  // The checks of fingerprint(), and the stored cohort fingerprint against
  // the recomputed one.
  Status validate() const;
  // validate(), the training relations' validation, and for an external test
  // no physical or origin sample shared with the training relations.
  Status validate_disjoint(const CoordinatorRelationSet& training) const;

  friend bool operator==(const PredictCohort&, const PredictCohort&) = default;
};

}  // namespace nomvik_data
