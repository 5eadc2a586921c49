#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/second_thread.hpp"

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

#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/sha256.hpp"
#include "nomvik_data/text.hpp"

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

namespace {

DataError fail(std::string message) { return DataError::validation(std::move(message)); }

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

namespace {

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

Status validate_envelope(const CoordinatorDataPlanEnvelope& envelope, bool check_relations);

// Every lookup goes through indexes built once: a plan or table may name
// thousands of sources and hundreds of thousands of rows.
ViewIndex index_sources(const DatasetSchema& schema) {
  ViewIndex sources(schema.sources.size());
  for (std::size_t k = 0; k < schema.sources.size(); ++k) sources.insert(schema.sources[k].id.view(), k);
  return sources;
}

Status check_plan_sources(const ViewIndex& sources, const DataPlan& plan) {
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    const DataPlanStep& step = plan.steps[k];
    if (step.source_id && !sources.contains(step.source_id->view()))
      return DataError::validation("plan references undeclared source `" + step.source_id->str() + "`")
          .at({"steps", k, "source_id"});
  }
  return ok_status();
}

ViewIndex index_samples(const DatasetSchema& schema) {
  ViewIndex samples(schema.sample_ids.size());
  for (std::size_t k = 0; k < schema.sample_ids.size(); ++k) samples.insert(schema.sample_ids[k].view(), k);
  return samples;
}

// The rules of a row against the schema that look at the row alone (an
// augmented row's origin needs the other rows).
Status check_row_alone(const DatasetSchema& schema, const ViewIndex& sources, const ViewIndex& samples,
                       const SampleRelation& row) {
  if (!row.augmented && !samples.contains(row.sample_id.view()))
    return DataError::validation("relation references undeclared sample `" + row.sample_id.str() + "`")
        .at({"sample_id"});
  const bool source_undeclared = row.source_id && !sources.contains(row.source_id->view());
  if (source_undeclared || (row.target_id && schema.targets.find(row.target_id->view()) == schema.targets.end()))
    return DataError::validation("relation references undeclared source or target")
        .at({source_undeclared ? "source_id" : "target_id"});
  return ok_status();
}

// The rows of a validated table against the schema, in row order.
Status check_rows(const DatasetSchema& schema, const ViewIndex& sources, const std::vector<SampleRelation>& rows,
                  const ViewIndex& row_of) {
  const ViewIndex samples = index_samples(schema);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SampleRelation& row = rows[k];
    NVD_TRY_WITHIN(check_row_alone(schema, sources, samples, row), "rows", k);
    if (row.augmented) {
      const std::uint32_t* origin = row.origin_id ? row_of.find(row.origin_id->view()) : nullptr;
      if (!origin || !samples.contains(rows[*origin].sample_id.view()))
        return DataError::validation("augmented relation origin is outside the schema").at({"rows", k, "origin_id"});
    }
  }
  return ok_status();
}

// The envelope from its checked parts: the fingerprints computed, the
// members set, the envelope's own rules run.
Result<CoordinatorDataPlanEnvelope> assemble_envelope(Result<std::string> schema_fingerprint, DataPlan plan,
                                                      std::optional<CoordinatorRelationSet> relations,
                                                      std::optional<std::string> relation_fingerprint) {
  NVD_ASSIGN(std::string schema_fp, std::move(schema_fingerprint));
  NVD_ASSIGN(std::string plan_fp, data_plan_fingerprint(plan));
  CoordinatorDataPlanEnvelope envelope;
  envelope.schema_version = 1;
  envelope.schema_fingerprint = std::move(schema_fp);
  envelope.plan_fingerprint = std::move(plan_fp);
  envelope.relation_fingerprint = std::move(relation_fingerprint);
  envelope.coordinator_relations = std::move(relations);
  envelope.plan = std::move(plan);
  // The relation set cannot fail its rules: converted from a valid table,
  // its records are observation units with unique observation ids, no
  // weights and no components. Its check, the costliest of the envelope's
  // rules, is the one left out.
  NVD_TRY(validate_envelope(envelope, /*check_relations=*/false));
  return envelope;
}

}  // namespace

Result<CoordinatorRelationSet> coordinator_relations_from_sample_table(const SampleRelationTable& table) {
  NVD_TRY(table.validate());
  NVD_ASSIGN(CoordinatorRelationSet set, units_in_observation_order(table.rows, index_rows(table.rows)));
  NVD_TRY(set.validate());
  return set;
}

// ---------------------------------------------------------------------------
// Coordinator data-plan envelope

Result<CoordinatorDataPlanEnvelope> CoordinatorDataPlanEnvelope::from_parts(const DatasetSchema& schema, DataPlan plan,
                                                                            const SampleRelationTable* sample_relations,
                                                                            bool parts_validated) {
  if (!parts_validated) NVD_TRY(schema.validate());
  const ViewIndex sources = index_sources(schema);
  NVD_TRY(check_plan_sources(sources, plan));
  if (!sample_relations)
    return assemble_envelope(nomvik_data::schema_fingerprint(schema), std::move(plan), std::nullopt, std::nullopt);

  const SampleRelationTable& table = *sample_relations;
  if (!parts_validated) NVD_TRY(table.validate());
  const ViewIndex row_of = index_rows(table.rows);
  NVD_TRY(check_rows(schema, sources, table.rows, row_of));
  NVD_ASSIGN(std::string relation_fp, sample_relation_fingerprint_of_valid(table));
  NVD_ASSIGN(CoordinatorRelationSet relations, units_in_observation_order(table.rows, row_of));
  return assemble_envelope(nomvik_data::schema_fingerprint(schema), std::move(plan), std::move(relations),
                           std::move(relation_fp));
}

namespace {

// ---------------------------------------------------------------------------
// The envelope's text straight from a table document
//
// A large envelope is mostly its relations: one record per row, about twice
// the row's text. Rather than reading the rows, converting them into
// relations and writing those, each row is written as soon as it is read
// into its canonical text, the text the relation fingerprint digests, and
// dropped. Once every row is in, the rows are ordered by observation id,
// the fingerprint is taken over the canonical texts in that order, and each
// row's record is put together in that order straight into the envelope's
// text.
//
// A record holds the row's values, each written as the canonical text
// writes it (the same value of the same type, by the same writer), and
// members of its own that are the same for every row converted from a
// table (the unit level, the absent unit and combo members), bar the origin
// sample, which comes from another row. So a record is a template, the
// relation writer's own output for a record of the row's shape with the
// values left out, filled with pieces of the row's canonical text. The
// envelope's text is thus the one written for the envelope from_parts
// builds from the same table.

// The values a record takes, in no particular order: the row's members as
// they stand in its canonical text, and the origin's sample.
enum RecordSlot : std::uint8_t {
  kObservationSlot,
  kSampleSlot,
  kSourceSlot,
  kTargetSlot,
  kGroupSlot,
  kRepetitionSlot,
  kMetadataSlot,
  kTagsSlot,
  kRowSlots,  // the ones above come from the row's canonical text
  kOriginSampleSlot = kRowSlots,
  kSlots
};

// The slot of a member of the row's canonical text, or of the record.
int row_slot(std::string_view name) {
  static constexpr std::pair<std::string_view, RecordSlot> kMembers[] = {
      {"observation_id", kObservationSlot}, {"sample_id", kSampleSlot}, {"source_id", kSourceSlot},
      {"target_id", kTargetSlot},           {"group_id", kGroupSlot},   {"repetition_id", kRepetitionSlot},
      {"metadata", kMetadataSlot},          {"tags", kTagsSlot}};
  for (const auto& [member, slot] : kMembers)
    if (member == name) return slot;
  return -1;
}
int record_slot(std::string_view name) {
  if (name == "rep_id") return kRepetitionSlot;
  if (name == "origin_sample_id") return kOriginSampleSlot;
  return name == "repetition_id" ? -1 : row_slot(name);
}

// What decides which members a record writes, beyond its values.
struct RecordShape {
  static constexpr unsigned kExcluded = 1, kMetadata = 2, kTags = 4, kAugmented = 8, kCount = 16;
};

// A record written with its values left out: its text, and where each
// value goes, in order.
struct RecordTemplate {
  std::string text;
  std::array<std::pair<std::uint32_t, RecordSlot>, kSlots> slots{};
  std::size_t slot_count = 0;
};

RecordTemplate record_template(unsigned shape) {
  CoordinatorRelation probe;
  probe.unit_level = CoordinatorEntityUnitLevel::Observation;
  probe.is_augmented = (shape & RecordShape::kAugmented) != 0;
  probe.excluded = (shape & RecordShape::kExcluded) != 0;
  if (shape & RecordShape::kMetadata) probe.metadata.emplace("m", json::Value());
  if (shape & RecordShape::kTags) probe.tags.emplace_back("t");
  RecordTemplate made;
  json::Writer w;
  json::RecordReader<CoordinatorRelation>::write_with(w, probe, [&](std::string_view name, json::Writer& out) {
    const int slot = record_slot(name);
    if (slot < 0) return false;
    made.slots[made.slot_count++] = {static_cast<std::uint32_t>(out.buffer().size()), static_cast<RecordSlot>(slot)};
    return true;
  });
  made.text = w.take();
  return made;
}

// What is kept of a row once its canonical text is written.
struct WrittenRow {
  std::string_view observation;  // identifiers, kept in the arena
  std::string_view sample;
  std::string_view origin;         // the declared origin, when has_origin
  std::string_view origin_sample;  // the origin's sample as JSON, or null, once arranged
  const char* text = nullptr;      // the canonical text
  std::uint32_t canonical_size = 0;
  std::array<std::uint32_t, kRowSlots> value_at{};  // each value's place in the canonical text
  std::array<std::uint32_t, kRowSlots> value_size{};
  std::uint8_t shape = 0;
  bool has_origin = false;
  bool augmented = false;

  std::string_view value(RecordSlot slot) const {
    return slot == kOriginSampleSlot ? origin_sample : std::string_view(text + value_at[slot], value_size[slot]);
  }
};

// The written rows, in blocks that never move: adding a row copies none.
class WrittenRows {
 public:
  static constexpr std::size_t kBlock = 4096;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  WrittenRow& emplace_back() {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<WrittenRow[]>(kBlock));
    return blocks_.back()[size_++ % kBlock];
  }
  WrittenRow& operator[](std::size_t k) { return blocks_[k / kBlock][k % kBlock]; }
  const WrittenRow& operator[](std::size_t k) const { return blocks_[k / kBlock][k % kBlock]; }

 private:
  std::vector<std::unique_ptr<WrittenRow[]>> blocks_;
  std::size_t size_ = 0;
};

// The rows of a validated table as the envelope's relations: written one at
// a time in row order and checked against the schema on the way, then
// arranged in observation-id order.
class RelationRecords {
 public:
  RelationRecords(const DatasetSchema& schema, const ViewIndex& sources) : schema_(schema), sources_(sources) {}

  // By the thread that will write the rows, before the first.
  void start() {
    samples_ = index_samples(schema_);
    for (unsigned shape = 0; shape < RecordShape::kCount; ++shape) templates_[shape] = record_template(shape);
  }

  void add(SampleRelation& row) {
    const std::size_t k = rows_.size();
    if (!failure_) check_against_schema(row, k);
    WrittenRow& out = rows_.emplace_back();
    out.observation = ids_.keep(row.observation_id.view());
    out.sample = ids_.keep(row.sample_id.view());
    out.has_origin = row.origin_id.has_value();
    if (out.has_origin) out.origin = ids_.keep(row.origin_id->view());
    out.augmented = row.augmented;
    if (failure_) return;  // no envelope to write

    std::string& text = scratch_.buffer();
    text.clear();
    json::RecordReader<SampleRelation>::write_with(
        scratch_, row,
        [&](std::string_view name, json::Writer& w) {
          if (const int slot = row_slot(name); slot >= 0) out.value_at[slot] = static_cast<std::uint32_t>(w.buffer().size());
          return false;
        },
        [&](std::string_view name, json::Writer& w) {
          if (const int slot = row_slot(name); slot >= 0)
            out.value_size[slot] = static_cast<std::uint32_t>(w.buffer().size() - out.value_at[slot]);
        });
    // Values are placed by 32-bit offsets into their row's text: a row
    // written to 4 GiB or more (of metadata) is refused outright.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("a relation row written to 4 GiB or more cannot be placed in an envelope");
    out.canonical_size = static_cast<std::uint32_t>(text.size());
    out.shape = static_cast<std::uint8_t>((row.excluded ? RecordShape::kExcluded : 0) |
                                          (row.metadata.empty() ? 0 : RecordShape::kMetadata) |
                                          (row.tags.empty() ? 0 : RecordShape::kTags) |
                                          (row.augmented ? RecordShape::kAugmented : 0));
    out.text = texts_.keep(text).data();
  }

  // Orders the rows, finds each origin's row, and gives the first failure
  // of the rows against the schema (in row order), else of an origin that
  // names no row.
  Status arrange() {
    order_ = order_by_text(rows_.size(), [&](std::size_t k) { return rows_[k].observation; });
    std::vector<std::size_t> origin_row(rows_.size(), kNoRow);
    for (std::size_t k = 0; k < rows_.size(); ++k)
      if (rows_[k].has_origin) origin_row[k] = row_of(rows_[k].origin);

    // An augmented row's origin is checked once every row is known: the
    // origin may come later in the table.
    const std::size_t checked = failure_ ? failure_row_ : rows_.size();
    for (std::size_t k = 0; k < checked; ++k) {
      if (!rows_[k].augmented) continue;
      const std::size_t origin = origin_row[k];
      if (origin == kNoRow || !samples_.contains(rows_[origin].sample))
        return DataError::validation("augmented relation origin is outside the schema").at({"rows", k, "origin_id"});
    }
    if (failure_) return std::move(*failure_);
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if (rows_[k].has_origin && origin_row[k] == kNoRow)
        return DataError::validation("origin `" + std::string(rows_[k].origin) + "` is not present as an observation")
            .at({"rows", k, "origin_id"});
    }

    json::Writer sample_text;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if (!rows_[k].has_origin) {
        rows_[k].origin_sample = "null";
        continue;
      }
      sample_text.buffer().clear();
      sample_text.string(rows_[origin_row[k]].sample);
      rows_[k].origin_sample = ids_.keep(sample_text.buffer());
    }
    return ok_status();
  }

  // The relation fingerprint, once arranged: the canonical texts in
  // observation-id order.
  std::string fingerprint() const {
    Sha256 digest;
    digest.update("{\"rows\":[");
    for (std::size_t k = 0; k < order_.size(); ++k) {
      if (k) digest.update(",");
      const WrittenRow& row = rows_[order_[k]];
      digest.update(row.text, row.canonical_size);
    }
    digest.update("]}");
    return to_hex(digest.finish());
  }

  // The records in observation-id order, comma-separated, once arranged.
  void append_records(std::string& out) const {
    for (std::size_t k = 0; k < order_.size(); ++k) {
      if (k) out.push_back(',');
      const WrittenRow& row = rows_[order_[k]];
      const RecordTemplate& t = templates_[row.shape];
      std::size_t from = 0;
      for (std::size_t i = 0; i < t.slot_count; ++i) {
        const auto [at, slot] = t.slots[i];
        out.append(t.text, from, at - from);
        out.append(row.value(slot));
        from = at;
      }
      out.append(t.text, from);
    }
  }
  std::size_t records_size() const {
    std::size_t size = rows_.empty() ? 0 : rows_.size() - 1;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const WrittenRow& row = rows_[k];
      const RecordTemplate& t = templates_[row.shape];
      size += t.text.size();
      for (std::size_t i = 0; i < t.slot_count; ++i) size += row.value(t.slots[i].second).size();
    }
    return size;
  }

 private:
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

  // The rules that look at the row alone; the origin's rule waits for
  // arrange().
  void check_against_schema(const SampleRelation& row, std::size_t k) {
    Status s = check_row_alone(schema_, sources_, samples_, row);
    if (s) return;
    failure_ = std::move(s).error().within({"rows", k});
    failure_row_ = k;
  }

  // The row of an observation, by a search of the ordered rows (a valid
  // table's observation ids are unique).
  std::size_t row_of(std::string_view observation) const {
    auto at = std::lower_bound(order_.begin(), order_.end(), observation,
                               [&](std::size_t k, std::string_view key) { return rows_[k].observation < key; });
    return at != order_.end() && rows_[*at].observation == observation ? *at : kNoRow;
  }

  const DatasetSchema& schema_;
  const ViewIndex& sources_;
  ViewIndex samples_{0};
  std::optional<DataError> failure_;
  std::size_t failure_row_ = 0;
  WrittenRows rows_;
  std::vector<std::size_t> order_;
  // Arenas of large blocks: a large table's identifiers and texts run to
  // tens of megabytes.
  StringArena ids_{std::size_t{4} << 20};
  StringArena texts_{std::size_t{4} << 20};
  json::Writer scratch_;
  std::array<RecordTemplate, RecordShape::kCount> templates_;
};

// Rows handed from the thread that reads them to the thread that writes
// them, in blocks. A written block comes back to be filled again, so a fixed
// number of blocks serves a table of any size. They hold some 32,000 rows:
// either side now and then stalls for milliseconds (on its first touch of
// fresh memory), and a shallow queue turns each such pause into a wait of
// the other side as well.
class RowQueue {
 public:
  static constexpr std::size_t kBlockRows = 512;
  static constexpr std::size_t kBlocks = 64;

  // Reader side. Rows pushed after the writer gave up are dropped.
  void push(SampleRelation&& row) {
    if (!filling_ && !(filling_ = free_block())) return;
    filling_[filled_++] = std::move(row);
    if (filled_ == kBlockRows) hand_over();
  }
  // Hands over the last rows and says there are no more, and whether the
  // table was read whole. Only the first call counts.
  void close(bool complete) {
    if (filling_ && filled_) hand_over();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      complete_ = complete;
    }
    cv_.notify_all();
  }

  // Writer side: the next block and its number of rows, or none once the
  // reader has closed and every block is taken.
  std::pair<SampleRelation*, std::size_t> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !ready_.empty() || closed_; });
    if (ready_.empty()) return {nullptr, 0};
    auto block = ready_.front();
    ready_.pop_front();
    return block;
  }
  void give_back(SampleRelation* block) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(block);
    }
    cv_.notify_all();
  }
  // The writer stops taking blocks (it failed): the reader must not wait.
  void give_up() {
    {
      std::lock_guard lock(mutex_);
      given_up_ = true;
    }
    cv_.notify_all();
  }
  bool complete() {
    std::lock_guard lock(mutex_);
    return complete_;
  }

 private:
  SampleRelation* free_block() {
    std::unique_lock lock(mutex_);
    if (free_.empty() && owned_.size() < kBlocks) {
      owned_.push_back(std::make_unique<SampleRelation[]>(kBlockRows));
      return owned_.back().get();
    }
    cv_.wait(lock, [&] { return !free_.empty() || given_up_; });
    if (given_up_) return nullptr;
    SampleRelation* block = free_.back();
    free_.pop_back();
    return block;
  }
  void hand_over() {
    {
      std::lock_guard lock(mutex_);
      ready_.emplace_back(filling_, filled_);
    }
    cv_.notify_all();
    filling_ = nullptr;
    filled_ = 0;
  }

  SampleRelation* filling_ = nullptr;  // the reader's own
  std::size_t filled_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SampleRelation[]>> owned_;      // under mutex_
  std::vector<SampleRelation*> free_;                         // under mutex_
  std::deque<std::pair<SampleRelation*, std::size_t>> ready_;  // under mutex_
  bool closed_ = false;                                       // under mutex_
  bool complete_ = false;                                     // under mutex_
  bool given_up_ = false;                                     // under mutex_
};

// The writer's side of a two-thread build: every row handed over, then, if
// the table was read whole, the records arranged.
Status write_handed_rows(RowQueue& queue, RelationRecords& records) {
  try {
    records.start();
    while (true) {
      auto [block, rows] = queue.take();
      if (!block) break;
      for (std::size_t k = 0; k < rows; ++k) records.add(block[k]);
      queue.give_back(block);
    }
  } catch (...) {
    queue.give_up();
    throw;
  }
  if (!queue.complete()) return DataError::validation("relation table was not read whole");  // never reported
  return records.arrange();
}

// The envelope's text: the head (every member but the relations) as its
// writer writes it, the records in place of the relations' empty list.
// Gives where the relation fingerprint's hex digits stand in it.
std::string envelope_text(const CoordinatorDataPlanEnvelope& head, const RelationRecords& records,
                          std::size_t& fingerprint_at) {
  json::Writer w;
  std::size_t cut = 0;
  std::size_t fp_at = 0;
  json::RecordReader<CoordinatorDataPlanEnvelope>::write_with(w, head, [&](std::string_view name, json::Writer& out) {
    if (name == "relation_fingerprint") fp_at = out.buffer().size() + 1;  // past the opening quote
    if (name != "coordinator_relations") return false;
    out.raw("{\"records\":[");
    cut = out.buffer().size();
    out.raw("]}");
    return true;
  });
  const std::string_view head_text = w.buffer();
  std::string text;
  text.reserve(head_text.size() + records.records_size());
  text.append(head_text.substr(0, cut));
  records.append_records(text);
  text.append(head_text.substr(cut));
  fingerprint_at = fp_at < cut ? fp_at : fp_at + (text.size() - head_text.size());
  return text;
}

}  // namespace

Result<std::string> envelope_json_from_table_document(const DatasetSchema& schema, DataPlan plan,
                                                      std::string_view table_json, std::size_t two_threads_from) {
  const ViewIndex sources = index_sources(schema);
  // Every check is made up front and its verdict given in its turn: the
  // plan's sources after the table's reading and verdict, as in from_parts.
  const Status plan_sources = check_plan_sources(sources, plan);
  // The head of the envelope (every member but the relations) is assembled
  // with a stand-in for the relation fingerprint: the envelope's rules only
  // look at its form, which the real one shares, so the verdict is the same.
  auto assemble_head = [&schema](DataPlan p) {
    return assemble_envelope(nomvik_data::schema_fingerprint(schema), std::move(p), CoordinatorRelationSet{},
                             std::string(64, '0'));
  };
  RelationRecords records(schema, sources);
  RowQueue queue;
  // A large table is read on this thread and written on a second one, while
  // a third assembles the head: the writer keeps up with the reader with
  // time to spare, which the head takes. The plan is moved by the head's
  // work, wherever that runs.
  const bool large = table_json.size() >= two_threads_from;
  threads::SecondThread writing(large, [&] { return write_handed_rows(queue, records); });
  threads::SecondThread heading(large && writing.started(), [&] { return assemble_head(std::move(plan)); });
  const bool handing = writing.started();
  if (!handing) records.start();
  // Whatever happens from here, the writer is told the rows have ended
  // before its future (destroyed after this guard) waits for it.
  struct CloseOnExit {
    RowQueue& queue;
    ~CloseOnExit() { queue.close(false); }
  } close_on_exit{queue};

  Status read = read_and_validate_sample_relation_table(table_json, [&](SampleRelation&& row) {
    if (handing) {
      queue.push(std::move(row));
    } else {
      records.add(row);
    }
  });
  queue.close(read.ok());
  NVD_TRY(std::move(read));
  NVD_TRY(plan_sources);
  Result<CoordinatorDataPlanEnvelope> head = heading.get();
  // The writer's failure comes before the head's, as in from_parts.
  NVD_TRY(handing ? writing.get() : records.arrange());
  if (!head) return std::move(head).error();
  // For a large table the digest is taken on a second thread while the text
  // is put together; its hex digits then replace the stand-in's, which have
  // the same length.
  threads::SecondThread digesting(handing, [&] { return records.fingerprint(); });
  std::size_t fingerprint_at = 0;
  std::string text = envelope_text(*head, records, fingerprint_at);
  const std::string fingerprint = digesting.get();
  text.replace(fingerprint_at, fingerprint.size(), fingerprint);
  return text;
}

Status CoordinatorDataPlanEnvelope::validate() const { return validate_envelope(*this, /*check_relations=*/true); }

namespace {

Status validate_envelope(const CoordinatorDataPlanEnvelope& envelope, bool check_relations) {
  [[maybe_unused]] const auto& [schema_version, schema_fingerprint, plan_fingerprint, relation_fingerprint, data_content_fingerprint,
               target_content_fingerprint, plan, coordinator_relations, predict_cohort, metadata] = envelope;
  if (schema_version != 1 && schema_version != 2)
    return fail("coordinator data-plan envelope uses unsupported schema_version " + std::to_string(schema_version) +
                ", expected 1")
        .at({"schema_version"});
  if (schema_version == 1) {
    if (predict_cohort) return fail("envelope V1 cannot carry predict_cohort").at({"predict_cohort"});
  } else {
    if (!predict_cohort) return fail("envelope V2 requires predict_cohort").at({"predict_cohort"});
    NVD_TRY_WITHIN(predict_cohort->validate(), "predict_cohort");
    if (predict_cohort->role == PredictCohortRole::ExternalTest) {
      if (!coordinator_relations)
        return fail("external_test requires coordinator_relations").at({"coordinator_relations"});
      if (Status disjoint = predict_cohort->validate_disjoint(*coordinator_relations); !disjoint) {
        // Placed by its own rules: the training relations' (whose places
        // start at their records) or the cohort's.
        DataError e = std::move(disjoint).error();
        const bool training = e.path() && !e.path()->steps.empty() && e.path()->steps.front().name == "records";
        return std::move(e).within({training ? "coordinator_relations" : "predict_cohort"});
      }
    }
  }
  NVD_TRY_WITHIN(validate_fingerprint("schema", schema_fingerprint), "schema_fingerprint");
  NVD_TRY_WITHIN(validate_fingerprint("plan", plan_fingerprint), "plan_fingerprint");
  NVD_TRY_WITHIN(plan.validate(), "plan");
  NVD_ASSIGN(std::string recomputed, data_plan_fingerprint(plan));
  if (recomputed != plan_fingerprint)
    return DataError::fingerprint_mismatch("plan", plan_fingerprint, recomputed).at({"plan_fingerprint"});
  if (coordinator_relations && check_relations)
    NVD_TRY_WITHIN(coordinator_relations->validate(), "coordinator_relations");
  if (relation_fingerprint) {
    NVD_TRY_WITHIN(validate_fingerprint("relation", *relation_fingerprint), "relation_fingerprint");
    if (!coordinator_relations)
      return fail("relation_fingerprint requires coordinator_relations").at({"coordinator_relations"});
  }
  if (data_content_fingerprint)
    NVD_TRY_WITHIN(validate_fingerprint("data content", *data_content_fingerprint), "data_content_fingerprint");
  if (target_content_fingerprint)
    NVD_TRY_WITHIN(validate_fingerprint("target content", *target_content_fingerprint), "target_content_fingerprint");
  return ok_status();
}

// The ten member names a version-2 envelope may hold at its top level.
bool is_envelope_member(std::string_view name) {
  static constexpr auto kNames = json::RecordReader<CoordinatorDataPlanEnvelope>::kNames;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The version rules applied to the document before its members are read.
// Returns the failure message, or an empty text when the document passes.
std::string version_gate(const json::Value& document) {
  const json::Value* version = document.find("schema_version");
  // Only a plain non-negative integer is a version here: 2.0, 2e0 and -0
  // are numbers of another kind, judged as the default version.
  bool is_integer = version && version->type() == json::Value::Type::UInt;
  if (is_integer && version->as_uint() == 2) {
    for (const auto& [name, value] : document.as_object())
      if (!is_envelope_member(name)) return "envelope V2 contains an unknown root field";
    return {};
  }
  if (is_integer && version->as_uint() != 1) return {};  // left to validate (or to the reading of the number)
  if (document.find("predict_cohort")) return "envelope V1 cannot carry predict_cohort";
  return {};
}


// The exact reading: the text into the generic value, the gate, then the
// value's text read into the envelope. Slow on large documents (every object
// of the document becomes a map), so it only runs when the fast reading below
// cannot vouch for giving the same outcome, which is to say on faulty
// documents, whose message it decides.
Result<CoordinatorDataPlanEnvelope> read_envelope_through_value(std::string_view text) {
  json::Reader reader(text);
  json::Value document;
  // The whole text is one value before anything is judged: what follows the
  // value fails first, ahead of the version gate and the envelope's members.
  if (!reader.read_value(document) || !reader.end_document()) return DataError::serialization(reader.error());

  // Judged on the value as a whole: no position to give.
  if (std::string message = version_gate(document); !message.empty())
    return DataError::serialization(JsonError{std::move(message), 0, 0, 0, JsonPath{}});

  std::string value_text = json::to_json(document);
  json::Reader members(value_text, /*from_value=*/true);
  CoordinatorDataPlanEnvelope envelope;
  if (!json::RecordReader<CoordinatorDataPlanEnvelope>::read(members, envelope) || !members.end_document())
    return DataError::serialization(members.error());
  return envelope;
}

// The members of the object opening next, each value checked by
// check_member(name, r), with the syntax and nesting limit of any object
// read. The name is a view the value's reading may overwrite.
template <class CheckMember>
bool check_object(json::Reader& r, CheckMember check_member) {
  if (!r.enter()) return false;
  bool ok = true, first = true;
  while (true) {
    bool has = false;
    if (!r.map_next_key(first, has)) { ok = false; break; }
    if (!has) break;
    std::string_view k;
    if (!r.map_key(k) || !r.object_colon() || !check_member(k, r)) { ok = false; break; }
  }
  r.leave();
  return ok && r.end_map();
}

// Accepts exactly what Reader::read_value accepts (same syntax, same nesting
// limit, same number range and string escapes), without building anything.
bool check_value(json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n': r.eat(); return r.parse_ident("ull");
    case 't': r.eat(); return r.parse_ident("rue");
    case 'f': r.eat(); return r.parse_ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) r.eat();
      json::Number n;
      return r.parse_number(positive, n);
    }
    case '"': {
      r.eat();
      std::string_view s;
      return r.parse_string(s);
    }
    case '[': return json::read_sequence(r, [](json::Reader& in) { return check_value(in); });
    case '{': return check_object(r, [](std::string_view, json::Reader& in) { return check_value(in); });
    default: return r.fail_peek("expected value");
  }
}

// The array of relation records as a reader of the envelope will meet it
// (the last "records" of the last "coordinator_relations" object): where it
// opens and closes, how many records it holds, and where every kStride-th
// of them starts.
struct RecordsArray {
  static constexpr std::size_t kStride = 1024;
  std::size_t at = static_cast<std::size_t>(-1);
  std::size_t close_at = 0;
  std::size_t count = 0;
  std::vector<std::size_t> starts;
};

// check_value for the records array, noting its layout.
bool check_records(json::Reader& r, RecordsArray& records) {
  records = RecordsArray{};
  records.at = r.index();
  const bool ok = json::read_sequence(r, [&](json::Reader& in) {
    if (records.count % RecordsArray::kStride == 0) records.starts.push_back(in.index());
    ++records.count;
    return check_value(in);
  });
  records.close_at = r.index() - 1;  // the `]` just taken
  return ok;
}

// check_value for the value of "coordinator_relations", noting its records.
bool check_relations(json::Reader& r, RecordsArray& records) {
  if (r.peek_ws() != '{') return check_value(r);
  return check_object(r, [&](std::string_view name, json::Reader& in) {
    return name == "records" && in.peek_ws() == '[' ? check_records(in, records) : check_value(in);
  });
}

// What the gate looks at, gathered from the text: an object holding the last
// "schema_version" of the top-level object and, as nulls, the names of its
// other members (a document that is no object gives a null). Fails on any
// text the generic value would not accept. Notes the relation records too.
bool scan_top_level(std::string_view text, json::Value& gate_view, RecordsArray& records) {
  json::Reader r(text);
  if (r.peek_ws() != '{') return check_value(r) && r.end_document();
  gate_view = json::Object{};
  json::Object& members = gate_view.as_object();
  return check_object(r, [&](std::string_view name, json::Reader& in) {
           std::string key(name);
           json::Value v;
           const bool checked = key == "schema_version"          ? in.read_value(v)
                                : key == "coordinator_relations" ? check_relations(in, records)
                                                                 : check_value(in);
           if (checked) members.insert_or_assign(std::move(key), std::move(v));
           return checked;
         }) &&
         r.end_document();
}

}  // namespace

// How the records array is to be read: its records reserved at once and, in
// a large array, read in two halves on two threads (which constructs them
// all before reading any). Only when the records take at most four times the
// text they are read from, as any record this library writes does (about
// 300 bytes of text each): an array of small elements is read as it comes,
// so that a document failing early costs no more than its reading.
json::Reader::ArrayLayout records_layout(const RecordsArray& records) {
  json::Reader::ArrayLayout layout;
  constexpr std::size_t kMinElementText = sizeof(CoordinatorRelation) / 4;
  if (records.count == 0 || (records.close_at - records.at) / records.count < kMinElementText) return layout;
  layout.at = records.at;
  layout.close_at = records.close_at;
  layout.count = records.count;
  if (threads::second_thread_pays(threads::Job::ArrayReading, records.count)) {
    const std::size_t half = records.starts.size() / 2;
    layout.split = half * RecordsArray::kStride;
    layout.split_at = records.starts[half];
  }
  return layout;
}

// Large envelopes are read straight from their text, which gives the same
// envelope as the reading through the generic value whenever it succeeds on
// a text the generic value accepts: the two differ only in how they fail (a
// repeated member fails here, positions, value-shaped messages). So the fast
// reading checks the text as the generic value would, applies the gate, and
// hands any document it cannot read to the exact reading for its message.
Result<CoordinatorDataPlanEnvelope> read_coordinator_envelope(std::string_view text) {
  json::Value gate_view;
  RecordsArray records;
  if (!scan_top_level(text, gate_view, records)) return read_envelope_through_value(text);
  if (std::string message = version_gate(gate_view); !message.empty())
    return DataError::serialization(JsonError{std::move(message), 0, 0, 0, JsonPath{}});

  json::Reader reader(text);
  reader.expect_array(records_layout(records));
  CoordinatorDataPlanEnvelope envelope;
  if (!json::RecordReader<CoordinatorDataPlanEnvelope>::read(reader, envelope) || !reader.end_document())
    return read_envelope_through_value(text);
  return envelope;
}

}  // namespace nomvik_data
