// The envelope's text written straight from a relation table document, the
// table read on one thread while its rows are written on a second.
#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"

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
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/sha256.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/string_set.hpp"

namespace nomvik_data {

using namespace coordinator_internal;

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
                                                      std::string_view table_json,
                                                      std::optional<std::size_t> two_threads_from) {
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
  const bool large =
      table_json.size() >= two_threads_from.value_or(threads::second_thread_from(threads::Job::EnvelopeBuild));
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

}  // namespace nomvik_data
