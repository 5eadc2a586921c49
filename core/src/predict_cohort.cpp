/*
 * Checks a predict cohort and derives its fingerprint. canonical_json validates the ID lists,
 * target names, content fingerprints, the pairing of role and target content, and the relation
 * set, then encodes every member except the cohort fingerprint. fingerprint hashes that encoding
 * with SHA-256, and validate compares the hash with the stored cohort_fingerprint.
 * validate_disjoint runs validate and then checks an external_test cohort's IDs against a training
 * relation set.
 */
#include "nomvik_data/predict_cohort.hpp"
#include "nomvik_data/predict_cohort_json.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "nomvik_data/sha256.hpp"
#include "nomvik_data/text.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

namespace {

// What the cohort fingerprint covers: every member of the cohort but the
// cohort fingerprint itself.
struct FingerprintInput {
  PredictCohortRole role = PredictCohortRole::ExternalTest;
  std::vector<SampleId> physical_sample_ids;
  std::vector<SampleId> origin_sample_ids;
  std::vector<std::string> target_names;
  std::string relation_fingerprint;
  CoordinatorRelationSet relations;
  std::string data_content_fingerprint;
  std::optional<std::string> target_content_fingerprint;
};

}  // namespace

}  // namespace nomvik_data

// Maps each FingerprintInput member to its JSON key for both writing and reading. Unknown fields
// are not denied.
template <>
struct nomvik_data::json::RecordInfo<nomvik_data::FingerprintInput> {
  using R = nomvik_data::FingerprintInput;
  static constexpr std::string_view name = "FingerprintInput";
  static constexpr bool deny_unknown_fields = false;
  // target_content_fingerprint is always written, null when absent, so that
  // an inference cohort's encoding still names it.
  static constexpr auto members = std::make_tuple(
      member("role", &R::role), member("physical_sample_ids", &R::physical_sample_ids),
      member("origin_sample_ids", &R::origin_sample_ids), member("target_names", &R::target_names),
      member("relation_fingerprint", &R::relation_fingerprint), member("relations", &R::relations),
      member("data_content_fingerprint", &R::data_content_fingerprint),
      member("target_content_fingerprint", &R::target_content_fingerprint));
};

namespace nomvik_data {

namespace {

DataError fail(std::string message) { return DataError::validation(std::move(message)); }

// Vectors with zero or one element pass, so callers check emptiness separately. A repeated ID
// fails: for [a, b, b], the check b < b is false at k = 2.
bool strictly_ascending(const std::vector<SampleId>& ids) {
  for (std::size_t k = 1; k < ids.size(); ++k)
    if (!(ids[k - 1] < ids[k])) return false;
  return true;
}

// An empty list fails, and so does any blank or repeated name. The set holds views of the strings
// in names.
bool valid_target_names(const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const std::string& n : names)
    if (is_blank(n) || !seen.insert(n).second) return false;
  return true;
}

// The origin identity of a relation: the sample of its origin observation
// when it has one, its own sample otherwise.
const SampleId& origin_identity(const CoordinatorRelation& r) {
  return r.origin_sample_id ? *r.origin_sample_id : r.sample_id;
}

// Whether the samples named by the relations (through `pick`) are exactly
// the listed ones, as sets. `listed` is strictly ascending.
template <class Pick>
bool covers_exactly(const std::vector<SampleId>& listed, const std::vector<CoordinatorRelation>& records, Pick pick) {
  // The ordered set removes repeated picks and sorts them, so once the sizes agree, a lockstep
  // walk with listed compares the two as sets. For example, relations naming s2, s1, s2 give {s1,
  // s2}: listed [s1, s2] passes, and [s1, s3] fails at its second entry.
  std::set<std::string_view> named;
  for (const CoordinatorRelation& r : records) named.insert(pick(r).view());
  if (named.size() != listed.size()) return false;
  auto it = named.begin();
  for (const SampleId& s : listed)
    if (*it++ != s.view()) return false;
  return true;
}

}  // namespace

// The checks run in a fixed order and return the first failure, placed at the member it concerns.
// No encoding is produced unless every check passes.
Result<std::string> PredictCohort::canonical_json() const {
  if (physical_sample_ids.empty() || !strictly_ascending(physical_sample_ids))
    return fail("predict cohort physical IDs must be nonempty, sorted and unique").at({"physical_sample_ids"});
  if (origin_sample_ids.empty() || !strictly_ascending(origin_sample_ids))
    return fail("predict cohort origin IDs must be nonempty, sorted and unique").at({"origin_sample_ids"});
  if (!valid_target_names(target_names))
    return fail("predict cohort target names must be nonempty and unique").at({"target_names"});
  NVD_TRY_WITHIN(validate_fingerprint("predict cohort data content", data_content_fingerprint),
                 "data_content_fingerprint");
  if (target_content_fingerprint)
    NVD_TRY_WITHIN(validate_fingerprint("predict cohort target content", *target_content_fingerprint),
                   "target_content_fingerprint");
  // An external_test cohort must carry a target content fingerprint, and any other role must not.
  if ((role == PredictCohortRole::ExternalTest) != target_content_fingerprint.has_value())
    return fail("external_test requires target content; inference forbids it").at({"target_content_fingerprint"});
  NVD_TRY_WITHIN(relations.validate(), "relations");
  // The stored relation_fingerprint has to equal the one recomputed from relations, so the two
  // cannot disagree.
  NVD_ASSIGN(std::string relations_fp, relations.fingerprint());
  if (relations_fp != relation_fingerprint)
    return fail("predict cohort relation fingerprint does not match relations").at({"relation_fingerprint"});
  // The physical IDs must be exactly the set of relation sample_ids. The origin IDs must be
  // exactly the set of origin identities.
  if (!covers_exactly(physical_sample_ids, relations.records,
                      [](const CoordinatorRelation& r) -> const SampleId& { return r.sample_id; }) ||
      !covers_exactly(origin_sample_ids, relations.records, origin_identity))
    return fail("predict cohort IDs do not cover exactly its relations");

  // cohort_fingerprint is left out, so the hash never depends on itself.
  FingerprintInput input{role,
                         physical_sample_ids,
                         origin_sample_ids,
                         target_names,
                         relation_fingerprint,
                         relations,
                         data_content_fingerprint,
                         target_content_fingerprint};
  // Through the generic value and back, like every canonical encoding.
  NVD_ASSIGN(json::Value value, json::parse_value(json::write_document(input)));
  NVD_ASSIGN(FingerprintInput back, json::read_from_value<FingerprintInput>(value));
  return json::write_document(back);
}

// Any failure in canonical_json is returned in place of a hash.
Result<std::string> PredictCohort::fingerprint() const {
  NVD_ASSIGN(std::string canonical, canonical_json());
  return sha256_hex(canonical);
}

// The stored fingerprint's format is checked first. Recomputing the fingerprint then reruns every
// canonical_json check.
Status PredictCohort::validate() const {
  NVD_TRY_WITHIN(validate_fingerprint("predict cohort", cohort_fingerprint), "cohort_fingerprint");
  NVD_ASSIGN(std::string recomputed, fingerprint());
  if (recomputed != cohort_fingerprint)
    return fail("predict cohort fingerprint does not match content").at({"cohort_fingerprint"});
  return ok_status();
}

// Both sides are validated first. An inference cohort then passes with no overlap check at all.
Status PredictCohort::validate_disjoint(const CoordinatorRelationSet& training) const {
  NVD_TRY(validate());
  NVD_TRY(training.validate());
  if (role == PredictCohortRole::Inference) return ok_status();
  std::unordered_set<std::string_view> identities;
  // Each training record adds at most two identities: its sample and its origin sample.
  identities.reserve(training.records.size() * 2);
  for (const CoordinatorRelation& r : training.records) {
    identities.insert(r.sample_id.view());
    if (r.origin_sample_id) identities.insert(r.origin_sample_id->view());
  }
  // The cohort's physical IDs are checked before its origin IDs. Each is matched against both
  // kinds of training identity, and the first hit is reported with its list and index.
  for (const auto* ids : {&physical_sample_ids, &origin_sample_ids})
    for (std::size_t k = 0; k < ids->size(); ++k)
      if (identities.contains((*ids)[k].view()))
        return fail("external_test cohort overlaps training physical/origin identities")
            .at({ids == &physical_sample_ids ? "physical_sample_ids" : "origin_sample_ids", k});
  return ok_status();
}

}  // namespace nomvik_data
