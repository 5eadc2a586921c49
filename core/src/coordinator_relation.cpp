// Coordinator relations: a relation's effective unit id, the rules of a
// relation set, its canonical text and fingerprint, and the form check of
// declared fingerprints.
#include "nomvik_data/coordinator_relation.hpp"
#include "nomvik_data/coordinator_relation_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "coordinator_internal.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/sha256.hpp"
#include "nomvik_data/text.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/string_set.hpp"

namespace nomvik_data {

namespace {

// The record the relation-set fingerprint digests: the effective unit id
// followed by every member of the relation, flat in one object.
struct CanonicalRecord : CoordinatorRelation {
  std::string effective_unit_id;
};

}  // namespace

}  // namespace nomvik_data

template <>
struct nomvik_data::json::RecordInfo<nomvik_data::CanonicalRecord> {
  static constexpr std::string_view name = "CanonicalRecord";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members =
      std::tuple_cat(std::make_tuple(member("effective_unit_id", &nomvik_data::CanonicalRecord::effective_unit_id)),
                     RecordInfo<nomvik_data::CoordinatorRelation>::members);
};

namespace nomvik_data {

using namespace coordinator_internal;

namespace {

// A free-text member is unusable as a unit label when it is blank or holds a
// control character (C0, DEL or C1). Texts read from JSON are valid UTF-8, so
// a C1 character is the byte pair C2 80..C2 9F.
bool invalid_free_text(std::string_view text) {
  if (is_blank(text)) return true;
  for (std::size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && k + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[k + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "Does some record of the set have this observation id with this sample",
// over every record of the set: the map from observation id to the set of
// its samples. Each id leads to its first record, and the records sharing an
// id are chained, so a repeated id keeps every sample it appears with (a
// valid set has no repeats: a lookup is one probe and one comparison).
class ObservationSamples {
 public:
  explicit ObservationSamples(const std::vector<CoordinatorRelation>& records)
      : records_(records), first_(records.size()), next_(records.size(), kEnd) {
    std::vector<std::uint32_t> last(records.size(), kEnd);  // by first record: the last record of its chain
    for (std::size_t k = 0; k < records.size(); ++k) {
      const auto [first, inserted] = first_.try_emplace(records[k].observation_id.view(), static_cast<std::uint32_t>(k));
      if (inserted) {
        last[k] = static_cast<std::uint32_t>(k);
      } else {
        next_[last[*first]] = static_cast<std::uint32_t>(k);
        last[*first] = static_cast<std::uint32_t>(k);
      }
    }
  }
  bool contains(std::string_view observation, std::string_view sample) const {
    const std::uint32_t* first = first_.find(observation);
    for (std::uint32_t k = first ? *first : kEnd; k != kEnd; k = next_[k])
      if (records_[k].sample_id.view() == sample) return true;
    return false;
  }

 private:
  static constexpr std::uint32_t kEnd = 0xffffffffu;
  const std::vector<CoordinatorRelation>& records_;
  StringMap<std::uint32_t> first_;
  std::vector<std::uint32_t> next_;
};

Status check_combo(const CoordinatorRelation& r, std::optional<ObservationSamples>& index,
                   const std::vector<CoordinatorRelation>& records) {
  if (!r.derived_unit_id || r.component_observation_ids.empty() ||
      (r.origin_sample_id && *r.origin_sample_id != r.sample_id))
    return fail("combo relation has invalid identity or components").at({"component_observation_ids"});
  if (!index) index.emplace(records);  // built once, at the first combo
  // Every faulty component gets the same message, so which one is found
  // first does not matter: repeats are found by sorting.
  std::vector<std::string_view> components;
  components.reserve(r.component_observation_ids.size());
  for (std::size_t k = 0; k < r.component_observation_ids.size(); ++k) {
    const ObservationId& c = r.component_observation_ids[k];
    if (c == r.observation_id || !index->contains(c.view(), r.sample_id.view()))
      return fail("combo component is missing, repeated or belongs to another sample")
          .at({"component_observation_ids", k});
    components.push_back(c.view());
  }
  std::sort(components.begin(), components.end());
  if (std::adjacent_find(components.begin(), components.end()) != components.end())
    return fail("combo component is missing, repeated or belongs to another sample").at({"component_observation_ids"});
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------
// Coordinator relations

Status validate_fingerprint(std::string_view label, std::string_view fingerprint) {
  bool ok = fingerprint.size() == 64 && std::all_of(fingerprint.begin(), fingerprint.end(), is_hex_digit);
  if (!ok) return fail(std::string(label) + " fingerprint must be a 64-character hex digest");
  return ok_status();
}

namespace {

// The effective unit id as a view into the relation, or into `joined` for a
// source-sample unit (the only one whose id is built), after the free-text
// checks. The view lives as long as the relation and `joined`.
Result<std::string_view> unit_view(const CoordinatorRelation& r, std::string& joined) {
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {{&r.unit_id, "unit_id"},
                                                                            {&r.rep_id, "rep_id"},
                                                                            {&r.derived_unit_id, "derived_unit_id"},
                                                                            {&r.quality_flag, "quality_flag"}};
  for (const auto& [text, member] : texts) {
    if (*text && invalid_free_text(**text))
      return DataError::validation("relation `" + r.observation_id.str() + "` has invalid " + member).at({member});
  }
  if (r.unit_id) return std::string_view(*r.unit_id);
  switch (r.unit_level) {
    case CoordinatorEntityUnitLevel::PhysicalSample:
      return r.sample_id.view();
    case CoordinatorEntityUnitLevel::SourceSample:
      if (!r.source_id) return DataError::validation("source_sample relation requires source_id").at({"source_id"});
      joined.clear();
      joined.append(r.sample_id.view()).append("::").append(r.source_id->view());
      return std::string_view(joined);
    case CoordinatorEntityUnitLevel::Observation:
      return r.observation_id.view();
    case CoordinatorEntityUnitLevel::Combo:
      if (!r.derived_unit_id)
        return DataError::validation("combo relation requires derived_unit_id").at({"derived_unit_id"});
      return std::string_view(*r.derived_unit_id);
  }
  return r.observation_id.view();
}

}  // namespace

Result<std::string> CoordinatorRelation::effective_unit_id() const {
  std::string joined;
  NVD_ASSIGN(std::string_view unit, unit_view(*this, joined));
  return std::string(unit);
}

namespace {

// The first record, by position, that fails one family of the set's checks,
// and its failure; none when `at` is the set's size.
struct FirstFailure {
  std::size_t at = 0;
  std::optional<DataError> error;
};

// Inserting into a large index is a wait on memory for every record; the
// slot of the record kAhead places on is fetched while this one is checked,
// so that the waits overlap.
constexpr std::size_t kAhead = 8;

// The check of observation ids: each is new.
FirstFailure check_observations(const std::vector<CoordinatorRelation>& records) {
  ViewIndex observations(records.size());
  for (std::size_t k = 0; k < std::min(kAhead, records.size()); ++k) observations.prefetch(records[k].observation_id.view());
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (k + kAhead < records.size()) observations.prefetch(records[k + kAhead].observation_id.view());
    const CoordinatorRelation& r = records[k];
    if (!observations.insert(r.observation_id.view(), k))
      return {k, fail("duplicate coordinator observation `" + r.observation_id.str() + "`").at({"observation_id"})};
  }
  return {records.size(), std::nullopt};
}

// Every other check of a record: its free texts and unit id, the unit id
// new, its weight, its combo components.
FirstFailure check_units(const std::vector<CoordinatorRelation>& records) {
  ViewIndex units(records.size());
  // The built unit ids (source-sample units), at stable addresses for the
  // index's views.
  std::deque<std::string> joined_units;
  std::string joined;
  // Indexes every (observation, sample) pair of the whole set, including the
  // records after the one being checked; only built when a combo needs it.
  std::optional<ObservationSamples> observation_samples;
  // The unit id ahead is guessed without the checks (a built one is not).
  auto fetch_ahead = [&](std::size_t k) {
    if (k >= records.size()) return;
    const CoordinatorRelation& r = records[k];
    if (r.unit_id) {
      units.prefetch(*r.unit_id);
    } else if (r.unit_level == CoordinatorEntityUnitLevel::Observation) {
      units.prefetch(r.observation_id.view());
    } else if (r.unit_level == CoordinatorEntityUnitLevel::PhysicalSample) {
      units.prefetch(r.sample_id.view());
    } else if (r.unit_level == CoordinatorEntityUnitLevel::Combo && r.derived_unit_id) {
      units.prefetch(*r.derived_unit_id);
    }
  };
  for (std::size_t k = 0; k < kAhead; ++k) fetch_ahead(k);
  for (std::size_t k = 0; k < records.size(); ++k) {
    fetch_ahead(k + kAhead);
    const CoordinatorRelation& r = records[k];
    Result<std::string_view> unit = unit_view(r, joined);
    if (!unit) return {k, std::move(unit).error()};
    bool built = r.unit_level == CoordinatorEntityUnitLevel::SourceSample && !r.unit_id;
    if (built) *unit = joined_units.emplace_back(std::move(joined));
    if (!units.insert(*unit, k)) return {k, fail("coordinator relations contain duplicate unit IDs")};
    if (r.sample_influence_weight) {
      double w = *r.sample_influence_weight;
      if (!std::isfinite(w) || !(w > 0.0))
        return {k, fail("relation sample_influence_weight must be finite and positive").at({"sample_influence_weight"})};
    }
    if (r.unit_level == CoordinatorEntityUnitLevel::Combo) {
      if (Status combo = check_combo(r, observation_samples, records); !combo) return {k, std::move(combo).error()};
    } else if (!r.component_observation_ids.empty()) {
      return {k, fail("component observations require a combo relation").at({"component_observation_ids"})};
    }
  }
  return {records.size(), std::nullopt};
}

}  // namespace

// The checks fall into two families that never look at each other's
// results: the observation ids, and all the rest. Each finds its own first
// failing record; the set's failure is the earlier of the two, the
// observation id's when both fail on the same record, since that check
// comes first for a record. So a large set runs the families on two threads.
Status CoordinatorRelationSet::validate() const {
  if (records.empty()) return fail("coordinator relation set contains no records").at({"records"});
  threads::SecondThread observations(threads::second_thread_pays(threads::Job::RelationSetChecks, records.size()),
                                     [this] { return check_observations(records); });
  FirstFailure units = check_units(records);
  FirstFailure ids = observations.get();
  if (ids.error && ids.at <= units.at) return std::move(*ids.error).within({"records", ids.at});
  if (units.error) return std::move(*units.error).within({"records", units.at});
  return ok_status();
}

Result<std::string> CoordinatorRelationSet::canonical_json() const {
  NVD_TRY(validate());
  std::vector<CanonicalRecord> canonical;
  canonical.reserve(records.size());
  for (const CoordinatorRelation& r : records) {
    NVD_ASSIGN(std::string unit, r.effective_unit_id());
    CanonicalRecord c;
    static_cast<CoordinatorRelation&>(c) = r;
    c.effective_unit_id = std::move(unit);
    canonical.push_back(std::move(c));
  }
  std::stable_sort(canonical.begin(), canonical.end(), [](const CanonicalRecord& a, const CanonicalRecord& b) {
    if (int c = a.effective_unit_id.compare(b.effective_unit_id); c != 0) return c < 0;
    return a.observation_id < b.observation_id;
  });
  // Through the generic value and back: the bytes are those of the records
  // as their own reader reads what their writer wrote.
  NVD_ASSIGN(json::Value value, json::parse_value(json::write_document(canonical)));
  NVD_ASSIGN(std::vector<CanonicalRecord> back, json::read_from_value<std::vector<CanonicalRecord>>(value));
  return json::write_document(back);
}

Result<std::string> CoordinatorRelationSet::fingerprint() const {
  NVD_ASSIGN(std::string canonical, canonical_json());
  return sha256_hex(canonical);
}

}  // namespace nomvik_data
