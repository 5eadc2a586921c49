// The rules of sample relation tables and fold sets, taken apart so that
// every reader of a table (documents, columnar tables, streams of rows) runs
// the same checks: the row-by-row table checker, the identifiers the fold
// checks need, and the group and origin boundary checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvik_data/relation.hpp"
#include "nomvik_data/string_set.hpp"

namespace nomvik_data {

// What the table rules look at in one row, borrowed from wherever the row
// lives (a record, or the buffers of a columnar table).
struct RelationRowFacts {
  std::string_view observation_id;
  std::string_view sample_id;
  std::optional<std::string_view> group_id;
  std::optional<std::string_view> origin_id;
  bool augmented = false;
  const AugmentationMetadata* augmentation = nullptr;

  static RelationRowFacts of(const SampleRelation& row);
};

// The rules that judge a row alone, without the rows around it: origin and
// augmented agree, the augmentation metadata is valid and declared only on
// augmented rows, no row is its own origin.
Status check_row_alone(const RelationRowFacts& row);

// The table rules applied to rows one at a time, in row order, so a table can
// be judged while it is read without holding its rows. Keeps copies of the
// identifiers the cross-row rules need (a few bytes per row), unless the
// caller promises that the texts outlive the checker.
class SampleRelationChecker {
 public:
  // `expected_rows`: how many rows are likely to come, so that the index of
  // observation ids is sized once rather than grown (0: unknown).
  // `texts_outlive_checker`: the views given to add() stay valid until
  // finish() has returned, so they are indexed without a copy.
  explicit SampleRelationChecker(std::size_t expected_rows = 0, bool texts_outlive_checker = false)
      : borrowed_(texts_outlive_checker), observations_(expected_rows) {}

  // The rules of one row; after the first failing row the rest are ignored.
  void add(const SampleRelation& row) { add(RelationRowFacts::of(row)); }
  void add(const RelationRowFacts& row);
  // Starts fetching the index slots add(row) will touch: called for a row a
  // few rows before adding it, so that the cache misses of several rows
  // overlap. Only a hint.
  void prefetch(const RelationRowFacts& row) const;
  // Whether a row has failed so far (finish() then reports it).
  bool failed() const { return !failure_.ok(); }
  // The verdict: no rows, else the first failing row, else the smallest
  // declared origin that names no observation.
  Status finish() const;

 private:
  Status check(const RelationRowFacts& row);
  std::string_view keep(std::string_view s) { return borrowed_ ? s : arena_.keep(s); }

  bool borrowed_;
  std::size_t rows_ = 0;
  Status failure_;
  StringArena arena_;
  StringSet observations_;
  StringMap<std::string_view> group_of_sample_;
  StringSet origins_;
  std::vector<std::string_view> origin_list_;
  std::vector<std::size_t> origin_rows_;  // per origin listed: the first row naming it
};

// What the fold checks need of a relation row: views of its identifiers
// (group and origin empty when the row declares none).
struct RelationRowIds {
  std::string_view observation;
  std::string_view sample;
  std::string_view group;
  std::string_view origin;
};
std::vector<RelationRowIds> relation_row_ids(const std::vector<SampleRelation>& rows);

// Reads a sample relation table document in one pass, as
// read_and_validate_sample_relation_table does, keeping only the identifiers
// of its rows (copied into `arena`).
Result<std::vector<RelationRowIds>> read_relation_row_ids(std::string_view text, StringArena& arena);

// A fold set's texts as views, wherever they lie (a document read in place,
// or a record): what its rules and the checks against a table look at.
// `sample_groups` is in ascending order of its samples, each sample once, as
// the record's map holds it.
struct FoldSetText {
  struct Fold {
    std::string_view fold_id;
    std::vector<std::string_view> train, validation;
  };
  std::string_view id;
  std::vector<std::string_view> sample_ids;
  std::vector<std::pair<std::string_view, std::string_view>> sample_groups;
  std::vector<Fold> folds;

  // Views into `fold_set`, which must outlive them.
  static FoldSetText of(const FoldSet& fold_set);
};

// A fold set that has passed its own rules, its samples numbered by their
// place in `sample_ids` and every fold's lists held as those numbers, so that
// the checks against a table look no sample up again. Its views lie in the
// text it was read from or in `record`, which it then keeps.
struct ValidFoldSet {
  struct Fold {
    std::string_view fold_id;
    std::vector<std::uint32_t> train, validation;  // positions, in list order
  };
  std::string_view id;
  std::vector<std::string_view> sample_ids;
  PlaceIndex position;  // sample -> its place in sample_ids (looked up through them)
  std::vector<std::pair<std::string_view, std::string_view>> sample_groups;
  std::vector<Fold> folds;
  std::shared_ptr<const FoldSet> record;
};

// The fold set rules (the verdict and message of FoldSet::validate), keeping
// the positions they find. Each fold's lists of views are released once
// resolved.
Result<ValidFoldSet> validate_fold_set_text(FoldSetText&& text);

class PositionGroups;

// The fold set rules in steps, for a reader that judges each fold as soon as
// it is read and so never holds every fold's list of views at once.
// validate_fold_set_text runs them in the order that gives its message: heads,
// samples, groups, then each fold with its groups, then finish. Run in
// another order (a fold's groups after later folds, when the map comes last)
// they give the same verdict on a valid fold set, but not always the same
// first fault.
class FoldSetRules {
 public:
  FoldSetRules();
  ~FoldSetRules();
  FoldSetRules(const FoldSetRules&) = delete;
  FoldSetRules& operator=(const FoldSetRules&) = delete;

  // The set's id, and that it has samples and folds.
  static Status heads(std::string_view id, std::size_t samples, std::size_t folds);
  // Numbers the samples; no sample twice.
  Status samples(std::vector<std::string_view>&& sample_ids);
  // The sample -> group map, after samples(): every sample in the set.
  Status groups(std::vector<std::pair<std::string_view, std::string_view>>&& sample_groups);
  // Fold `f` (the folds in order from 0), after samples(): its lists resolved
  // to positions and emptied, and judged; its groups too when `with_groups`
  // (then after groups()).
  Status fold(std::size_t f, FoldSetText::Fold& fold, bool with_groups);
  // The groups of fold `f`, already judged without them, after groups().
  Status fold_groups(std::size_t f);
  // Fold `f` judged as its lists are read, for a reader that gives up on any
  // fault (the rules run on the whole text then give the message), after
  // samples(): open_fold(f), then each listed sample in list order, then
  // close_fold(f, its id). No list of views is held. Each answers false on a
  // fault; its groups are left for fold_groups.
  void open_fold(std::size_t f);
  void prefetch(std::uint64_t hash) const { valid_.position.prefetch_hashed(hash); }
  bool listed(bool validation, std::string_view sample, std::uint64_t hash);
  // The same for the sample at position `p`, known without a lookup (the
  // listed text is sample_ids()[p]).
  bool listed_at(bool validation, std::uint32_t p) {
    std::uint32_t& mark = (validation ? in_validation_ : in_train_)[p];
    if (mark == stamp_) return false;  // listed twice
    mark = stamp_;
    ValidFoldSet::Fold& fold = valid_.folds[open_];
    (validation ? fold.validation : fold.train).push_back(p);
    return true;
  }
  bool close_fold(std::size_t f, std::string_view fold_id);
  std::size_t samples_read() const { return valid_.sample_ids.size(); }
  // The position of `sample` among those numbered, or PlaceIndex::kNone.
  std::uint32_t place_of(std::string_view sample) const { return valid_.position.find(sample, valid_.sample_ids); }
  // The samples numbered by samples(), each at its position.
  const std::vector<std::string_view>& sample_ids() const { return valid_.sample_ids; }
  std::size_t folds() const { return valid_.folds.size(); }
  // Every sample validated exactly once; the fold set, named `id`.
  Result<ValidFoldSet> finish(std::string_view id);

 private:
  ValidFoldSet valid_;
  std::vector<std::uint32_t> counts_;  // how many folds validate each sample
  std::vector<std::uint32_t> in_train_, in_validation_;
  StringSet fold_ids_;
  std::unique_ptr<PositionGroups> groups_;
  std::uint32_t stamp_ = 0;
  std::size_t open_ = 0;  // the fold open_fold opened last
};

// Reads and validates a fold set document. A plain document (no escapes,
// no unknown members, no fold metadata, records as objects) is read in place
// and its views lie in `text`, which must outlive the result; any other is
// read by the exact reader, whose record the result keeps. The verdict and
// message are those of reading the record and validating it.
Result<ValidFoldSet> read_valid_fold_set(std::string_view text);

// A fold set's samples in byte order, each written as it stands in a list
// of the canonical text (in quotes, with the comma that follows it): the
// text the fingerprint copies every list from.
struct SortedSampleText {
  std::string items;                // every sample written, with its comma, in rank order
  std::vector<std::size_t> start;   // per rank, where its text starts in items; then the end
  std::vector<std::uint32_t> rank;  // per position
};
// Of `n` samples, identifiers (nothing in them needs escaping), at `ids`.
SortedSampleText sorted_sample_text(const std::string_view* ids, std::size_t n);

// read_valid_fold_set for the fingerprint: where the document is read in
// place and lists its samples before its folds, their sorted text is made
// beside the reading of the folds and left in `sorted` with the valid set;
// otherwise `sorted` is left empty. The verdict and message are the same.
Result<ValidFoldSet> read_valid_fold_set(std::string_view text, std::optional<SortedSampleText>& sorted);

// The fingerprint of a fold set that has passed its rules (not checked
// again), the same as fold_set_fingerprint of its record.
// `sorted`, when given, is its samples' sorted text.
Result<std::string> fold_set_fingerprint_of_read(const ValidFoldSet& fold_set,
                                                 SortedSampleText* sorted = nullptr);

// The rows of a validated table as the fold checks read them, wherever they
// live: views gathered in a list, or the columns of an Arrow table read in
// place, which then need no list of a row's identifiers at all.
class FoldCheckRows {
 public:
  virtual ~FoldCheckRows() = default;
  virtual std::size_t size() const = 0;
  virtual RelationRowIds at(std::size_t row) const = 0;
  // The sample and group of each of the rows [first, first + count), into
  // out[0 .. count) (their observation and origin may be left empty): the
  // first pass over the rows needs only those two, and a source read in
  // blocks spares a call and a search for its batch per row. This one reads
  // them through at().
  virtual void samples_and_groups(std::size_t first, std::size_t count, RelationRowIds* out) const;
  // Calls found(row, origin row), in row order, for every row whose origin
  // names an observation of the table. This one finds an origin that is the
  // row before's observation through at(), and indexes only the others; a
  // source that reads its rows faster than through at() may do the same
  // itself.
  virtual void origin_rows(const std::function<void(std::size_t, std::size_t)>& found) const;
};

// A list of rows' identifiers as FoldCheckRows.
class FoldCheckRowList final : public FoldCheckRows {
 public:
  explicit FoldCheckRowList(const std::vector<RelationRowIds>& rows) : rows_(rows) {}
  std::size_t size() const override { return rows_.size(); }
  RelationRowIds at(std::size_t row) const override { return rows_[row]; }

 private:
  const std::vector<RelationRowIds>& rows_;
};

// The fold set against the rows of a table, both already validated: the
// same samples, agreeing groups, and no group or origin leaking in any fold.
Status check_fold_set_against_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows);
// The same in two steps, so that a caller may place the rows in parts, on
// more than one thread: the place of each of the rows [first, last) among
// the fold set's samples (PlaceIndex::kNone for a sample it does not list)
// into row_position[first .. last), then the check with every row placed.
void place_fold_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows, std::size_t first, std::size_t last,
                     std::uint32_t* row_position);
Status check_fold_set_against_placed_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows,
                                          std::vector<std::uint32_t>&& row_position);
Status check_fold_set_against_rows(const ValidFoldSet& fold_set, const std::vector<RelationRowIds>& rows);
Status check_fold_set_against_rows(const FoldSet& fold_set, const std::vector<RelationRowIds>& rows);

// The rows of a table indexed for the origin check, built once and reused for
// every fold. `row_position` gives each row's sample as its place in the fold
// set (every one below `samples`); holds a reference to `rows`, which must
// outlive it.
class OriginIndex {
 public:
  OriginIndex(const FoldCheckRows& rows, const std::vector<std::uint32_t>& row_position, std::size_t samples);

  // Fails with an "origin" boundary violation naming the first row, in row
  // order, whose own sample and whose origin's sample sit on opposite sides
  // of the fold: `train` and `validation` mark the fold's samples by
  // position with `stamp`, and `validated` lists the validation positions.
  // Only the rows touching a validation sample are visited: a row can leak
  // only if its own sample or its origin's sample is validated.
  Status check(std::string_view fold_id, const std::vector<std::uint32_t>& train, std::uint32_t stamp,
               const std::vector<std::uint32_t>& validated) const;

 private:
  struct Link {
    std::size_t row;
    std::uint32_t own_sample;
    std::uint32_t origin_sample;
  };
  const FoldCheckRows& rows_;
  std::vector<Link> links_;  // rows with a resolvable origin, in row order
  // Per sample position, the links whose own sample it is and the links
  // whose origin's sample it is, each in row order (offsets into the lists).
  // Numbered in 32 bits, as the samples are: these four lists are as long
  // as the fold set and the links, and held through every fold.
  std::vector<std::uint32_t> own_start_, origin_start_;
  std::vector<std::uint32_t> own_links_, origin_links_;
};

}  // namespace nomvik_data
