#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/relation_json.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <string_view>
#include <vector>

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/relation_digest.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/string_set.hpp"
#include "nomvik_data/sha256.hpp"

namespace nomvik_data {

namespace {

// Where the canonical bytes go: either kept as one text, or fed to a digest
// whenever the writer's buffer passes a few KiB, so a large record is hashed
// with a small, bounded buffer.
class CanonicalOut {
 public:
  static constexpr std::size_t kFlushAt = 16 * 1024;

  explicit CanonicalOut(Sha256* digest) : digest_(digest) {}

  json::Writer& writer() { return w_; }

  // Call between elements; cheap when the buffer is still small.
  void flush_if_full() {
    if (digest_ && w_.buffer().size() >= kFlushAt) flush();
  }

  std::string take_text() { return w_.take(); }

  std::string finish_fingerprint() {
    flush();
    return to_hex(digest_->finish());
  }

 private:
  void flush() {
    digest_->update(w_.buffer());
    w_.buffer().clear();
  }

  json::Writer w_;
  Sha256* digest_;
};

// ---- records taken through the generic value

// The record converted into the generic JSON value, read back into a record
// of its type, and written: the bytes a record gets when what it writes is
// read back. Any member written in a form its reader refuses surfaces here
// as a Serialization error rather than as a silently different fingerprint.
template <class Record>
Status encode_through_generic_value(const Record& record, CanonicalOut& out) {
  NVD_ASSIGN(json::Value value, json::parse_value(json::write_document(record)));
  NVD_ASSIGN(Record back, json::read_from_value<Record>(value));
  json::write(out.writer(), back);
  return ok_status();
}

// ---- dataset schema

Status encode_schema(const DatasetSchema& schema, CanonicalOut& out) {
  DatasetSchema copy = schema;
  NVD_TRY(copy.validate());
  std::stable_sort(copy.sample_ids.begin(), copy.sample_ids.end());
  std::stable_sort(copy.sources.begin(), copy.sources.end(),
                   [](const SourceDescriptor& a, const SourceDescriptor& b) { return a.id < b.id; });
  std::stable_sort(copy.groups.begin(), copy.groups.end(),
                   [](const GroupSpec& a, const GroupSpec& b) { return a.id < b.id; });
  std::stable_sort(copy.folds.begin(), copy.folds.end(),
                   [](const FoldSpec& a, const FoldSpec& b) { return a.id < b.id; });
  return encode_through_generic_value(copy, out);
}

// An array of `n` elements, element k written by write(w, k), handed to the
// digest between elements while still in the cache.
template <class Write>
void write_array(CanonicalOut& out, std::size_t n, Write write) {
  json::Writer& w = out.writer();
  w.raw('[');
  for (std::size_t k = 0; k < n; ++k) {
    if (k) w.raw(',');
    write(w, k);
    out.flush_if_full();
  }
  w.raw(']');
}

// The same bytes for a schema read from JSON text and validated, without the
// copy, the second validation and the round trip. Every value of such a
// schema came out of the reader (numbers in range, so finite; texts valid),
// and what the writer writes of a value the reader gave reads back as that
// value, so the round trip reproduces the record. The sorted lists are
// written through orders of their positions rather than sorted copies.
template <class Item, class Key>
void write_in_order(CanonicalOut& out, const std::vector<Item>& items, Key key) {
  const std::vector<std::size_t> order = order_by_text(items.size(), [&](std::size_t k) { return key(items[k]); });
  write_array(out, order.size(), [&](json::Writer& w, std::size_t k) { json::write(w, items[order[k]]); });
}

void encode_read_schema(const DatasetSchema& schema, CanonicalOut& out) {
  json::RecordReader<DatasetSchema>::write_with(out.writer(), schema, [&](std::string_view name, json::Writer&) {
    if (name == "sample_ids") {
      write_in_order(out, schema.sample_ids, [](const SampleId& s) { return s.view(); });
    } else if (name == "sources") {
      write_in_order(out, schema.sources, [](const SourceDescriptor& s) { return s.id.view(); });
    } else if (name == "groups") {
      write_in_order(out, schema.groups, [](const GroupSpec& g) { return g.id.view(); });
    } else if (name == "folds") {
      write_in_order(out, schema.folds, [](const FoldSpec& f) { return std::string_view(f.id); });
    } else {
      return false;
    }
    return true;
  });
}

// ---- data plan

Status encode_data_plan(const DataPlan& plan, CanonicalOut& out) {
  NVD_TRY(plan.validate());
  return encode_through_generic_value(plan, out);
}

// ---- sample relation table

Status encode_valid_sample_relations(const SampleRelationTable& table, CanonicalOut& out);

Status encode_sample_relations(const SampleRelationTable& table, CanonicalOut& out) {
  NVD_TRY(table.validate());
  return encode_valid_sample_relations(table, out);
}

Status encode_valid_sample_relations(const SampleRelationTable& table, CanonicalOut& out) {
  // Order the rows through a permutation: the caller's table is untouched
  // and no row is copied. A valid table's observation ids are unique, so
  // they alone decide the order.
  //
  // A row's ordinary compact form is what the round trip through the
  // generic value reproduces: every member written is read back unchanged
  // and every member omitted (empty tags, absent augmentation) reads back as
  // its default. So each row is written straight from the record.
  out.writer().raw("{\"rows\":");
  write_in_order(out, table.rows, [](const SampleRelation& row) { return row.observation_id.view(); });
  out.writer().raw('}');
  return ok_status();
}

// ---- fold set

// Writes sample lists of a valid fold set in byte order through each
// sample's rank among the set's samples, sorted once: a fold's list is then
// ordered by integers (or, when it holds much of the set, by marking its
// ranks and reading them in order), never by comparing texts again. Each
// sample's written form (quoted, escaped, with the comma that follows it in
// a list) is made once, in rank order in one text: a list is then copied
// from there, a run of consecutive ranks in one piece, rather than every
// sample written again in each of the folds.
class SortedSampleLists {
 public:
  // `sorted`, when given, is the set's samples' sorted text, taken over.
  SortedSampleLists(const ValidFoldSet& fold_set, SortedSampleText* sorted)
      : text_(sorted && sorted->rank.size() == fold_set.sample_ids.size()
                  ? std::move(*sorted)
                  : sorted_sample_text(fold_set.sample_ids.data(), fold_set.sample_ids.size())),
        mark_(fold_set.sample_ids.size(), 0) {}

  void write_all(CanonicalOut& out) const {
    list(out, [&](const auto& copy) {
      if (!text_.rank.empty()) copy(0, text_.rank.size());
    });
  }

  // `positions`: samples of the set, each at most once.
  void write(CanonicalOut& out, const std::vector<std::uint32_t>& positions) {
    if (positions.size() * 16 < text_.rank.size()) {
      ranks_.clear();
      for (std::uint32_t p : positions) ranks_.push_back(text_.rank[p]);
      std::sort(ranks_.begin(), ranks_.end());
      list(out, [&](const auto& copy) {
        for (std::uint32_t r : ranks_) copy(r, r + 1);
      });
    } else {
      // A byte a rank keeps the marks in a quarter of the memory, where the
      // set's samples are marked at random; once the stamps wrap, every
      // mark is cleared so none left from an earlier list reads as current.
      if (++stamp_ == 0) {
        std::fill(mark_.begin(), mark_.end(), std::uint8_t{0});
        stamp_ = 1;
      }
      for (std::uint32_t p : positions) mark_[text_.rank[p]] = stamp_;
      list(out, [&](const auto& copy) {
        const std::uint32_t n = static_cast<std::uint32_t>(mark_.size());
        for (std::uint32_t r = 0; r < n;) {
          if (mark_[r] != stamp_) {
            ++r;
            continue;
          }
          const std::uint32_t from = r;
          while (r < n && mark_[r] == stamp_) ++r;
          copy(from, r);
        }
      });
    }
  }

 private:
  // Writes a list whose items `items` gives as runs of ranks, each through
  // copy(from rank, to rank): each run's text without its last comma, the
  // runs joined by commas. The text goes to the digest as it fills, a list
  // of a whole set being megabytes long.
  template <class Items>
  void list(CanonicalOut& out, const Items& items) const {
    std::string& text = out.writer().buffer();
    text.push_back('[');
    bool first = true;
    items([&](std::size_t from, std::size_t to) {
      if (!first) text.push_back(',');
      first = false;
      text.append(text_.items, text_.start[from], text_.start[to] - text_.start[from] - 1);
      out.flush_if_full();
    });
    text.push_back(']');
  }
  SortedSampleText text_;
  std::vector<std::uint8_t> mark_;  // per rank: the stamp of the last list holding it
  std::vector<std::uint32_t> ranks_;
  std::uint8_t stamp_ = 0;
};

// A fold set that has passed its rules; `record`, when given, is what it was
// read from (the folds' metadata is taken from there: a fold set read in
// place has none).
Status encode_valid_fold_set(const ValidFoldSet& fold_set, const FoldSet* record, CanonicalOut& out,
                             SortedSampleText* sorted = nullptr) {
  std::vector<std::size_t> order(fold_set.folds.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fold_set.folds[a].fold_id < fold_set.folds[b].fold_id;
  });
  SortedSampleLists lists(fold_set, sorted);

  // The generic value of the fold set keeps object members in ascending
  // byte order of their names, so the members are written in that order
  // here: "folds", "id", "sample_groups", "sample_ids" and, per fold,
  // "fold_id", "metadata", "train_sample_ids", "validation_sample_ids".
  // Empty sample groups and empty fold metadata are left out, which is also
  // what the normalisation of the generic value would remove.
  json::Writer& w = out.writer();
  w.raw("{\"folds\":[");
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ValidFoldSet::Fold& fold = fold_set.folds[order[k]];
    if (k) w.raw(',');
    w.raw("{\"fold_id\":");
    w.string(fold.fold_id);
    if (record && !record->folds[order[k]].metadata.empty()) {
      w.raw(",\"metadata\":");
      json::write(w, record->folds[order[k]].metadata);
    }
    w.raw(",\"train_sample_ids\":");
    lists.write(out, fold.train);
    w.raw(",\"validation_sample_ids\":");
    lists.write(out, fold.validation);
    w.raw('}');
    out.flush_if_full();
  }
  w.raw("],\"id\":");
  w.string(fold_set.id);
  if (!fold_set.sample_groups.empty()) {
    // As the record's map writes itself: ascending samples.
    w.raw(",\"sample_groups\":{");
    for (std::size_t k = 0; k < fold_set.sample_groups.size(); ++k) {
      if (k) w.raw(',');
      w.string(fold_set.sample_groups[k].first);
      w.raw(':');
      w.string(fold_set.sample_groups[k].second);
    }
    w.raw('}');
  }
  w.raw(",\"sample_ids\":");
  lists.write_all(out);
  w.raw('}');
  return ok_status();
}

Status encode_fold_set(const FoldSet& fold_set, CanonicalOut& out) {
  NVD_ASSIGN(const ValidFoldSet valid, validate_fold_set_text(FoldSetText::of(fold_set)));
  return encode_valid_fold_set(valid, &fold_set, out);
}

template <class Record, class Encode>
Result<std::string> canonical_text(const Record& record, Encode encode) {
  CanonicalOut out(nullptr);
  NVD_TRY(encode(record, out));
  return out.take_text();
}

template <class Record, class Encode>
Result<std::string> fingerprint_of(const Record& record, Encode encode) {
  Sha256 digest;
  CanonicalOut out(&digest);
  NVD_TRY(encode(record, out));
  return out.finish_fingerprint();
}

}  // namespace

Result<std::string> schema_canonical_json(const DatasetSchema& schema) { return canonical_text(schema, encode_schema); }

Result<std::string> schema_fingerprint(const DatasetSchema& schema) { return fingerprint_of(schema, encode_schema); }

Result<std::string> schema_fingerprint_of_read(const DatasetSchema& schema) {
  Sha256 digest;
  CanonicalOut out(&digest);
  encode_read_schema(schema, out);
  return out.finish_fingerprint();
}

Result<std::string> schema_canonical_json_of_read(const DatasetSchema& schema) {
  CanonicalOut out(nullptr);
  encode_read_schema(schema, out);
  return out.take_text();
}

Result<std::string> data_plan_canonical_json(const DataPlan& plan) { return canonical_text(plan, encode_data_plan); }

Result<std::string> data_plan_fingerprint(const DataPlan& plan) { return fingerprint_of(plan, encode_data_plan); }

// As for a schema: what the writer writes of a plan the reader gave reads
// back as that plan, so the round trip through the generic value, and the
// second validation, change nothing. The steps are handed to the digest a
// few KiB at a time as they are written, while still in the cache, rather
// than the whole plan's text gathered first in a buffer grown to hold it.
Result<std::string> data_plan_fingerprint_of_read(const DataPlan& plan) {
  Sha256 digest;
  CanonicalOut out(&digest);
  json::RecordReader<DataPlan>::write_with(out.writer(), plan, [&](std::string_view name, json::Writer&) {
    if (name != "steps") return false;
    write_array(out, plan.steps.size(), [&](json::Writer& w, std::size_t k) { json::write(w, plan.steps[k]); });
    return true;
  });
  return out.finish_fingerprint();
}

Result<std::string> sample_relation_canonical_json(const SampleRelationTable& table) {
  return canonical_text(table, encode_sample_relations);
}

Result<std::string> sample_relation_fingerprint(const SampleRelationTable& table) {
  return fingerprint_of(table, encode_sample_relations);
}

Result<std::string> sample_relation_fingerprint_of_valid(const SampleRelationTable& table) {
  return fingerprint_of(table, encode_valid_sample_relations);
}

void SampleRelationDigest::add(const SampleRelation& row) {
  scratch_.buffer().clear();
  json::write(scratch_, row);
  rows_.push_back(Row{observations_.keep(row.observation_id.view()), texts_.keep(scratch_.buffer())});
}

// Each row's text is the same bytes encode_sample_relations writes for it;
// ordering them by observation id (unique once the table is valid) gives the
// same canonical text.
std::string SampleRelationDigest::finish() {
  const std::vector<std::size_t> order =
      order_by_text(rows_.size(), [&](std::size_t k) { return rows_[k].observation; });
  Sha256 digest;
  digest.update("{\"rows\":[");
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k) digest.update(",");
    digest.update(rows_[order[k]].text);
  }
  digest.update("]}");
  return to_hex(digest.finish());
}

namespace {

// Pieces of the canonical text handed from the thread that writes them to
// the one that digests them, and the spent pieces handed back for reuse.
class TextPipe {
 public:
  // Small enough to be reused from the heap rather than mapped afresh.
  static constexpr std::size_t kPiece = std::size_t{64} << 10;

  // Waits while `bound` pieces are waiting already (once bounded): a writer
  // faster than the digest would otherwise pile up the whole text.
  void put(std::string&& piece) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return bound_ == 0 || ready_.size() < bound_; });
      ready_.push_back(std::move(piece));
    }
    cv_.notify_one();
  }
  // Set once the writer runs on a thread of its own, with the digesting
  // side taking pieces (a writer run before any digesting must never wait).
  void bound(std::size_t pieces) {
    std::lock_guard lock(mutex_);
    bound_ = pieces;
  }
  // The digesting side takes no more: a waiting writer goes on.
  void unbound() {
    {
      std::lock_guard lock(mutex_);
      bound_ = 0;
    }
    room_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // The next piece, or false once the writer has closed and all are taken.
  bool take(std::string& piece) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !ready_.empty() || closed_; });
    if (ready_.empty()) return false;
    piece = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    room_.notify_one();
    return true;
  }
  void give_back(std::string&& piece) {
    piece.clear();
    std::lock_guard lock(mutex_);
    spent_.push_back(std::move(piece));
  }
  // An empty piece to fill, reusing a spent one when there is one.
  std::string fresh() {
    std::string piece;
    {
      std::lock_guard lock(mutex_);
      if (!spent_.empty()) {
        piece = std::move(spent_.back());
        spent_.pop_back();
      }
    }
    piece.reserve(kPiece + 4096);
    return piece;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<std::string> ready_;
  std::size_t bound_ = 0;  // 0: unbounded
  std::vector<std::string> spent_;
  bool closed_ = false;
};

}  // namespace

// How many written pieces may wait for the digest.
constexpr std::size_t kPiecesAhead = 8;

std::string digest_of_written_text(bool two_threads,
                                   const std::function<void(json::Writer&, const std::function<void()>&)>& write) {
  TextPipe pipe;
  threads::SecondThread writing(two_threads, [&] {
    // However the writing ends, the digesting side stops waiting.
    struct CloseOnExit {
      TextPipe& pipe;
      ~CloseOnExit() { pipe.close(); }
    } close_on_exit{pipe};
    json::Writer w;
    w.buffer() = pipe.fresh();
    write(w, [&] {
      if (w.buffer().size() < TextPipe::kPiece) return;
      pipe.put(std::move(w.buffer()));
      w.buffer() = pipe.fresh();
    });
    pipe.put(std::move(w.buffer()));
    return true;
  });
  // Work that found no thread runs here first, with nothing taken back.
  if (!writing.started()) writing.get();
  // However the digesting ends, the writer is not left waiting for room.
  struct UnboundOnExit {
    TextPipe& pipe;
    ~UnboundOnExit() { pipe.unbound(); }
  } unbound_on_exit{pipe};
  if (writing.started()) pipe.bound(kPiecesAhead);
  Sha256 digest;
  std::string piece;
  while (pipe.take(piece)) {
    digest.update(piece);
    pipe.give_back(std::move(piece));
  }
  // A writer that failed fails the call here, rather than give the digest
  // of part of the text.
  if (writing.started()) writing.get();
  return to_hex(digest.finish());
}

Result<std::string> sample_relation_fingerprint_of_document(std::string_view text) {
  SampleRelationDigest digest;
  NVD_TRY(read_and_validate_sample_relation_table(text, [&](SampleRelation&& row) { digest.add(row); }));
  return digest.finish();
}

Result<std::string> fold_set_canonical_json(const FoldSet& fold_set) {
  return canonical_text(fold_set, encode_fold_set);
}

Result<std::string> fold_set_fingerprint(const FoldSet& fold_set) {
  return fingerprint_of(fold_set, encode_fold_set);
}

SortedSampleText sorted_sample_text(const std::string_view* ids, std::size_t n) {
  SortedSampleText sorted;
  sorted.start.resize(n + 1);
  sorted.rank.resize(n);
  // Places are 32 bits already (the set's sample index holds them so).
  const std::vector<std::uint32_t> order = order_by_text<std::uint32_t>(n, [&](std::size_t k) { return ids[k]; });
  // A sample is an identifier (letters, digits, '-', '.', '_': nothing a
  // JSON string escapes), written as its bytes in quotes with a comma;
  // the text is sized at once and each sample copied in, with no scan of
  // its bytes for escapes and no growth by doubling.
  std::size_t expected = 0;
  for (std::size_t k = 0; k < n; ++k) expected += ids[k].size() + 3;
  sorted.items.resize(expected);
  char* const text = sorted.items.data();
  std::size_t at = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::string_view id = ids[order[r]];
    sorted.start[r] = at;
    text[at] = '"';
    std::memcpy(text + at + 1, id.data(), id.size());
    at += id.size() + 1;
    text[at] = '"';
    text[at + 1] = ',';
    at += 2;
    sorted.rank[order[r]] = static_cast<std::uint32_t>(r);
  }
  sorted.start[n] = at;
  return sorted;
}

Result<std::string> fold_set_fingerprint_of_read(const ValidFoldSet& fold_set, SortedSampleText* sorted) {
  Sha256 digest;
  CanonicalOut out(&digest);
  NVD_TRY(encode_valid_fold_set(fold_set, fold_set.record.get(), out, sorted));
  return out.finish_fingerprint();
}

}  // namespace nomvik_data
