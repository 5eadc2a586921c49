// Fold sets: their own rules, and their checks against the rows of a
// relation table (coverage, the table's groups, augmentation origins).
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "nomvik_data/relation.hpp"
#include "nomvik_data/text.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/string_set.hpp"
#include "relation_internal.hpp"

namespace nomvik_data {

using relation_internal::quoted;

// ---------------------------------------------------------------------------
// Fold sets
//
// Samples are held in hash sets; where a message names "the first" sample of
// a set, it is the smallest in byte order, found as a minimum.

namespace {

// Keeps the smallest of the texts offered.
struct Smallest {
  std::optional<std::string_view> text;
  void offer(std::string_view s) {
    if (!text || s < *text) text = s;
  }
};

}  // namespace

namespace {

// The position of a sample outside the fold set: what the sample index answers for one.
constexpr std::uint32_t kOutside = PlaceIndex::kNone;

// Lookups of a long list in a large index: the slot of the key this many
// places on is fetched while this one is looked up, so that the cache
// misses overlap instead of each stalling in turn.
constexpr std::size_t kLookAhead = 8;

// The positions in the fold set of a fold's list (kOutside for a sample the
// set does not list), failing on the first sample, in list order, that
// repeats an earlier one of the list. mark[p] == stamp flags the positions
// already seen in this list; samples outside the set are offered to
// `outside_smallest` (and only they need a set of their own).
Status resolve_fold_list(const std::vector<std::string_view>& list, const PlaceIndex& position,
                         const std::vector<std::string_view>& sample_ids, std::vector<std::uint32_t>& mark,
                         std::uint32_t stamp, const std::string& label,
                         std::vector<std::uint32_t>& out, Smallest& outside_smallest) {
  out.clear();
  out.reserve(list.size());
  StringSet outside;
  // Each sample is hashed once: when its slot is fetched, kLookAhead places
  // before its lookup.
  std::uint64_t hashes[kLookAhead];
  for (std::size_t k = 0; k < kLookAhead && k < list.size(); ++k) {
    hashes[k] = hash_bytes(list[k]);
    position.prefetch_hashed(hashes[k]);
  }
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string_view s = list[k];
    const std::uint64_t hash = hashes[k % kLookAhead];
    if (k + kLookAhead < list.size()) {
      hashes[k % kLookAhead] = hash_bytes(list[k + kLookAhead]);
      position.prefetch_hashed(hashes[k % kLookAhead]);
    }
    const std::uint32_t p = position.find_hashed(s, hash, sample_ids);
    bool repeated;
    if (p != kOutside) {
      repeated = mark[p] == stamp;
      mark[p] = stamp;
    } else {
      repeated = !outside.insert(s);
      outside_smallest.offer(s);
    }
    if (repeated) return DataError::validation(label + " contains duplicate sample " + quoted(s)).at({k});
    out.push_back(p);
  }
  return ok_status();
}

// Where a fold first lists a sample: the train list before the validation
// list, as the fold is read.
JsonPath first_listing(const FoldSetText::Fold& fold, std::string_view sample) {
  for (const auto* list : {&fold.train, &fold.validation}) {
    for (std::size_t k = 0; k < list->size(); ++k)
      if ((*list)[k] == sample)
        return JsonPath{list == &fold.train ? "train_sample_ids" : "validation_sample_ids", k};
  }
  return {};
}

}  // namespace

// Repetition groups numbered, with the group of every sample position, for
// the group boundary of each fold in turn.
class PositionGroups {
 public:
  explicit PositionGroups(std::size_t samples) : of_(samples, kOutside) {}

  // The number of a group, given on its first call.
  std::uint32_t number(std::string_view group) {
    auto [g, added] = number_.try_emplace(group, static_cast<std::uint32_t>(names_.size()));
    if (added) {
      names_.push_back(group);
      trained_.push_back(0);
    }
    return *g;
  }

  // Puts the sample at `position` in `group` (a later call for the same
  // position wins).
  void assign(std::uint32_t position, std::string_view group) { of_[position] = number(group); }

  // Puts the sample at `position` in the group numbered `g` (a later call
  // for the same position wins).
  void assign_number(std::uint32_t position, std::uint32_t g) { of_[position] = g; }

  // The group of a position, if it has one.
  std::optional<std::string_view> of(std::uint32_t position) const {
    if (of_[position] == kOutside) return std::nullopt;
    return names_[of_[position]];
  }

  // Fails with a "group" boundary violation when a group holds a training
  // and a validation sample of the fold (positions, each listed once; the
  // stamp is new for every fold), naming the group of the smallest such
  // validation sample.
  Status check_fold(std::string_view fold_id, const std::vector<std::uint32_t>& train,
                    const std::vector<std::uint32_t>& validation, std::uint32_t stamp,
                    const std::vector<std::string_view>& sample_ids) {
    bool any_trained = false;
    for (std::uint32_t p : train) {
      if (of_[p] == kOutside) continue;
      trained_[of_[p]] = stamp;
      any_trained = true;
    }
    if (!any_trained) return ok_status();
    std::uint32_t leaking = kOutside;
    std::size_t leaking_at = 0;  // its place in the validation list
    for (std::size_t k = 0; k < validation.size(); ++k) {
      const std::uint32_t p = validation[k];
      if (of_[p] == kOutside || trained_[of_[p]] != stamp) continue;
      if (leaking == kOutside || sample_ids[p] < sample_ids[leaking]) {
        leaking = p;
        leaking_at = k;
      }
    }
    if (leaking == kOutside) return ok_status();
    return DataError::relation_boundary_violation("group", "fold " + quoted(fold_id) + " leaks group " +
                                                               quoted(names_[of_[leaking]]) +
                                                               " across train/validation")
        .at({"validation_sample_ids", leaking_at});
  }

 private:
  std::vector<std::uint32_t> of_;  // per position: group number, or kOutside
  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> trained_;  // per group: the stamp of the last fold training it
  StringMap<std::uint32_t> number_;
};

FoldSetText FoldSetText::of(const FoldSet& fold_set) {
  const auto views = [](const std::vector<SampleId>& ids) {
    std::vector<std::string_view> out;
    out.reserve(ids.size());
    for (const SampleId& s : ids) out.push_back(s.view());
    return out;
  };
  FoldSetText text;
  text.id = fold_set.id;
  text.sample_ids = views(fold_set.sample_ids);
  text.sample_groups.reserve(fold_set.sample_groups.size());
  for (const auto& [sample, group] : fold_set.sample_groups) text.sample_groups.emplace_back(sample.view(), group.view());
  text.folds.reserve(fold_set.folds.size());
  for (const FoldAssignment& fold : fold_set.folds)
    text.folds.push_back(Fold{fold.fold_id, views(fold.train_sample_ids), views(fold.validation_sample_ids)});
  return text;
}

FoldSetRules::FoldSetRules() = default;
FoldSetRules::~FoldSetRules() = default;

Status FoldSetRules::samples(std::vector<std::string_view>&& sample_ids) {
  // Every sample of the set gets a position; the work per fold then runs on
  // arrays indexed by position, with one lookup per listed sample.
  valid_.sample_ids = std::move(sample_ids);
  const std::vector<std::string_view>& ids = valid_.sample_ids;
  const std::size_t n = ids.size();
  // A fresh index: a reader that meets a second list of folds numbers the
  // samples again, and no place may outlive the list it was taken from.
  PlaceIndex& position = valid_.position;
  position = PlaceIndex();
  position.reserve(n, ids);
  // Each sample is hashed once, kLookAhead places before it is indexed.
  std::uint64_t hashes[kLookAhead];
  for (std::size_t k = 0; k < kLookAhead && k < n; ++k) {
    hashes[k] = hash_bytes(ids[k]);
    position.prefetch_hashed(hashes[k]);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t hash = hashes[k % kLookAhead];
    if (k + kLookAhead < n) {
      hashes[k % kLookAhead] = hash_bytes(ids[k + kLookAhead]);
      position.prefetch_hashed(hashes[k % kLookAhead]);
    }
    if (position.insert_hashed(static_cast<std::uint32_t>(k), hash, ids) != PlaceIndex::kNone)
      return DataError::validation("fold set sample_ids contains duplicate sample " + quoted(ids[k]))
          .at({"sample_ids", k});
  }
  counts_.assign(n, 0);
  in_train_.assign(n, 0);
  in_validation_.assign(n, 0);
  return ok_status();
}

Status FoldSetRules::groups(std::vector<std::pair<std::string_view, std::string_view>>&& sample_groups) {
  valid_.sample_groups = std::move(sample_groups);
  const PlaceIndex& position = valid_.position;
  const std::vector<std::string_view>& ids = valid_.sample_ids;
  for (const auto& [sample, group] : valid_.sample_groups) {
    if (position.find(sample, ids) == PlaceIndex::kNone)
      return DataError::validation("sample group map references unknown sample " + quoted(sample))
          .at({"sample_groups", sample});
  }
  groups_ = std::make_unique<PositionGroups>(valid_.sample_ids.size());
  for (const auto& [sample, group] : valid_.sample_groups) groups_->assign(position.find(sample, ids), group);
  return ok_status();
}

Status FoldSetRules::fold(std::size_t f, FoldSetText::Fold& fold, bool with_groups) {
  if (valid_.folds.size() <= f) valid_.folds.resize(f + 1);
  const std::vector<std::string_view>& sample_ids = valid_.sample_ids;
  std::vector<std::uint32_t>& train = valid_.folds[f].train;
  std::vector<std::uint32_t>& validation = valid_.folds[f].validation;
  valid_.folds[f].fold_id = fold.fold_id;
  const std::uint32_t stamp = ++stamp_;  // marks equal to it belong to this fold
  if (is_blank(fold.fold_id)) return DataError::validation("fold assignment id is empty").at({"folds", f, "fold_id"});
  if (!fold_ids_.insert(fold.fold_id))
    return DataError::validation("duplicate fold id " + quoted(fold.fold_id)).at({"folds", f, "fold_id"});
  const std::string fold_label = "fold " + quoted(fold.fold_id);
  Smallest unknown;
  NVD_TRY_WITHIN(resolve_fold_list(fold.train, valid_.position, sample_ids, in_train_, stamp,
                                   fold_label + " train_sample_ids", train, unknown),
                 "folds", f, "train_sample_ids");
  NVD_TRY_WITHIN(resolve_fold_list(fold.validation, valid_.position, sample_ids, in_validation_, stamp,
                                   fold_label + " validation_sample_ids", validation, unknown),
                 "folds", f, "validation_sample_ids");
  if (validation.empty())
    return DataError::validation(fold_label + " has no validation samples").at({"folds", f, "validation_sample_ids"});

  // The smallest sample of either list outside the fold set comes first,
  // then the smallest sample on both sides.
  if (unknown.text)
    return DataError::validation(fold_label + " references unknown sample " + quoted(*unknown.text))
        .within(first_listing(fold, *unknown.text))
        .within({"folds", f});
  Smallest overlap;
  std::size_t overlap_at = 0;
  for (std::size_t k = 0; k < validation.size(); ++k) {
    const std::uint32_t p = validation[k];
    if (in_train_[p] != stamp) continue;
    const bool smaller = !overlap.text || sample_ids[p] < *overlap.text;
    overlap.offer(sample_ids[p]);
    if (smaller) overlap_at = k;
  }
  if (overlap.text)
    return DataError::validation(fold_label + " has train/validation overlap at sample " + quoted(*overlap.text))
        .at({"folds", f, "validation_sample_ids", overlap_at});

  for (std::uint32_t p : validation) ++counts_[p];
  // The lists are positions from here on (the caller may read the next
  // fold's into the same room).
  fold.train.clear();
  fold.validation.clear();
  return with_groups ? fold_groups(f) : ok_status();
}

void FoldSetRules::open_fold(std::size_t f) {
  if (valid_.folds.size() <= f) valid_.folds.resize(f + 1);
  open_ = f;
  valid_.folds[f].train.clear();
  valid_.folds[f].validation.clear();
  ++stamp_;  // marks equal to it belong to this fold
}

bool FoldSetRules::listed(bool validation, std::string_view sample, std::uint64_t hash) {
  const std::uint32_t p = valid_.position.find_hashed(sample, hash, valid_.sample_ids);
  return p != PlaceIndex::kNone && listed_at(validation, p);
}

bool FoldSetRules::close_fold(std::size_t f, std::string_view fold_id) {
  ValidFoldSet::Fold& fold = valid_.folds[f];
  fold.fold_id = fold_id;
  if (is_blank(fold_id) || !fold_ids_.insert(fold_id) || fold.validation.empty()) return false;
  for (std::uint32_t p : fold.validation)
    if (in_train_[p] == stamp_) return false;  // on both sides
  for (std::uint32_t p : fold.validation) ++counts_[p];
  // Held to the end of the check: kept at their size rather than at what
  // doubling left.
  fold.train.shrink_to_fit();
  fold.validation.shrink_to_fit();
  return true;
}

Status FoldSetRules::fold_groups(std::size_t f) {
  // The fold set's own groups: the training marks of the fold are set again
  // under a stamp of their own, as the check may run after later folds.
  const ValidFoldSet::Fold& fold = valid_.folds[f];
  NVD_TRY_WITHIN(groups_->check_fold(fold.fold_id, fold.train, fold.validation, ++stamp_, valid_.sample_ids),
                 "folds", f);
  return ok_status();
}

Result<ValidFoldSet> FoldSetRules::finish(std::string_view id) {
  const std::vector<std::string_view>& sample_ids = valid_.sample_ids;
  Smallest miscounted;
  for (std::size_t k = 0; k < sample_ids.size(); ++k)
    if (counts_[k] != 1) miscounted.offer(sample_ids[k]);
  if (miscounted.text) {
    const std::uint32_t k = valid_.position.find(*miscounted.text, sample_ids);
    return DataError::validation("sample " + quoted(*miscounted.text) + " appears in validation " +
                                 std::to_string(counts_[k]) + " time(s), expected exactly once")
        .at({"sample_ids", std::size_t{k}});
  }
  valid_.id = id;
  return std::move(valid_);
}

Status FoldSetRules::heads(std::string_view id, std::size_t samples, std::size_t folds) {
  if (is_blank(id)) return DataError::validation("fold set id is empty").at({"id"});
  if (samples == 0) return DataError::validation("fold set contains no samples").at({"sample_ids"});
  if (folds == 0) return DataError::validation("fold set contains no folds").at({"folds"});
  return ok_status();
}

Result<ValidFoldSet> validate_fold_set_text(FoldSetText&& text) {
  NVD_TRY(FoldSetRules::heads(text.id, text.sample_ids.size(), text.folds.size()));
  FoldSetRules rules;
  NVD_TRY(rules.samples(std::move(text.sample_ids)));
  NVD_TRY(rules.groups(std::move(text.sample_groups)));
  for (std::size_t f = 0; f < text.folds.size(); ++f) {
    NVD_TRY(rules.fold(f, text.folds[f], true));
    text.folds[f] = FoldSetText::Fold{};
  }
  return rules.finish(text.id);
}

Status FoldSet::validate() const {
  Result<ValidFoldSet> valid = validate_fold_set_text(FoldSetText::of(*this));
  if (!valid.ok()) return std::move(valid).error();
  return ok_status();
}

// ---------------------------------------------------------------------------
// Origin boundary

void FoldCheckRows::samples_and_groups(std::size_t first, std::size_t count, RelationRowIds* out) const {
  for (std::size_t j = 0; j < count; ++j) out[j] = at(first + j);
}

void FoldCheckRows::origin_rows(const std::function<void(std::size_t, std::size_t)>& found) const {
  // An origin that is the row before's observation (an augmentation written
  // beside its origin, as they mostly are) is found by comparing the two:
  // the rows checked are validated, so no other row has that observation
  // id. Only the other origins are looked for among all observations, in a
  // table of just those origins rather than one of every observation.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  const std::size_t n = size();
  const auto beside = [&](std::size_t k, std::string_view origin) {
    return k > 0 && origin == at(k - 1).observation;
  };
  StringMap<std::size_t> elsewhere;  // origin -> its observation's row
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view origin = at(k).origin;
    if (!origin.empty() && !beside(k, origin)) elsewhere.try_emplace(origin, kUnknown);
  }
  if (!elsewhere.empty()) {
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kLookAhead < n) elsewhere.prefetch(at(k + kLookAhead).observation);
      if (std::size_t* row = elsewhere.find(at(k).observation)) *row = k;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view origin = at(k).origin;
    if (origin.empty()) continue;
    const std::size_t row = beside(k, origin) ? k - 1 : *elsewhere.find(origin);
    if (row != kUnknown) found(k, row);
  }
}

OriginIndex::OriginIndex(const FoldCheckRows& rows, const std::vector<std::uint32_t>& row_position,
                         std::size_t samples)
    : rows_(rows) {
  rows.origin_rows([&](std::size_t row, std::size_t origin_row) {
    links_.push_back(Link{row, row_position[row], row_position[origin_row]});
  });
  // Held to the end of the check: kept at its size rather than at what
  // doubling left.
  links_.shrink_to_fit();
  // The links are numbered in 32 bits; no table that memory can hold has
  // more rows with an origin than that.
  if (links_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  // Both lists laid out flat by counting: per position, its links in row
  // order. Each position's count is taken as its end, and the links placed
  // from the last one back, each end moving down to its position's start.
  auto lay_out = [&](std::uint32_t Link::*sample, std::vector<std::uint32_t>& start,
                     std::vector<std::uint32_t>& list) {
    start.assign(samples + 1, 0);
    for (const Link& link : links_) ++start[link.*sample];
    for (std::size_t p = 0; p < samples; ++p) start[p + 1] += start[p];
    list.resize(links_.size());
    for (std::size_t l = links_.size(); l-- > 0;) list[--start[links_[l].*sample]] = static_cast<std::uint32_t>(l);
  };
  lay_out(&Link::own_sample, own_start_, own_links_);
  lay_out(&Link::origin_sample, origin_start_, origin_links_);
}

Status OriginIndex::check(std::string_view fold_id, const std::vector<std::uint32_t>& train, std::uint32_t stamp,
                          const std::vector<std::uint32_t>& validated) const {
  if (links_.empty()) return ok_status();
  // links_ is in row order, so the smallest leaking link is the first
  // leaking row.
  std::size_t first = std::numeric_limits<std::size_t>::max();
  std::size_t first_at = 0;  // the place in `validated` of the sample it touches
  for (std::size_t j = 0; j < validated.size(); ++j) {
    const std::uint32_t v = validated[j];
    for (std::size_t k = own_start_[v]; k < own_start_[v + 1]; ++k) {
      const std::size_t l = own_links_[k];
      if (l < first && train[links_[l].origin_sample] == stamp) {
        first = l;
        first_at = j;
      }
    }
    for (std::size_t k = origin_start_[v]; k < origin_start_[v + 1]; ++k) {
      const std::size_t l = origin_links_[k];
      if (l < first && train[links_[l].own_sample] == stamp) {
        first = l;
        first_at = j;
      }
    }
  }
  if (first == std::numeric_limits<std::size_t>::max()) return ok_status();
  const RelationRowIds row = rows_.at(links_[first].row);
  return DataError::relation_boundary_violation("origin", "fold " + quoted(fold_id) + " leaks augmentation origin " +
                                                              quoted(row.origin) + " across train/validation")
      .at({"validation_sample_ids", first_at});
}

Status check_fold_set_against_rows(const ValidFoldSet& fold_set, const std::vector<RelationRowIds>& rows) {
  return check_fold_set_against_rows(fold_set, FoldCheckRowList(rows));
}

void place_fold_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows, std::size_t first, std::size_t last,
                     std::uint32_t* row_position) {
  // The rows are read a block at a time, each sample hashed once and its
  // slot fetched kLookAhead rows before it is looked up. Rows mostly come
  // with the observations of a sample together: a row whose sample is the
  // row before's takes that row's place without a lookup.
  const std::vector<std::string_view>& sample_ids = fold_set.sample_ids;
  const PlaceIndex& position = fold_set.position;
  constexpr std::size_t kBlock = 256;
  RelationRowIds block[kBlock];
  std::uint64_t hashes[kBlock];
  bool again[kBlock];  // the sample is the row before's
  std::string_view previous;
  std::uint32_t p = kOutside;  // the place of the row before's sample
  for (std::size_t from = first; from < last; from += kBlock) {
    const std::size_t count = std::min(kBlock, last - from);
    rows.samples_and_groups(from, count, block);
    for (std::size_t j = 0; j < count; ++j) {
      again[j] = (from + j > first) && block[j].sample == previous;
      if (!again[j]) hashes[j] = hash_bytes(block[j].sample);
      previous = block[j].sample;
    }
    for (std::size_t j = 0; j < kLookAhead && j < count; ++j)
      if (!again[j]) position.prefetch_hashed(hashes[j]);
    for (std::size_t j = 0; j < count; ++j) {
      if (j + kLookAhead < count && !again[j + kLookAhead]) position.prefetch_hashed(hashes[j + kLookAhead]);
      if (!again[j]) p = position.find_hashed(block[j].sample, hashes[j], sample_ids);
      row_position[from + j] = p;
    }
  }
}

Status check_fold_set_against_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows) {
  std::vector<std::uint32_t> row_position(rows.size());
  place_fold_rows(fold_set, rows, 0, rows.size(), row_position.data());
  return check_fold_set_against_placed_rows(fold_set, rows, std::move(row_position));
}

Status check_fold_set_against_placed_rows(const ValidFoldSet& fold_set, const FoldCheckRows& rows,
                                          std::vector<std::uint32_t>&& placed) {
  const std::string fs = quoted(fold_set.id);
  // For every row that declares a group, sample -> group (a later row
  // wins); the groups are looked at only once every sample is known. A row
  // whose group is the row before's takes that group's number without a
  // lookup.
  const std::vector<std::string_view>& sample_ids = fold_set.sample_ids;
  const PlaceIndex& position = fold_set.position;
  const std::size_t n = sample_ids.size();
  const std::size_t row_count = rows.size();
  const std::vector<std::uint32_t> row_position = std::move(placed);
  std::vector<char> in_rows(n, 0);
  PositionGroups groups(n);
  Smallest missing;
  constexpr std::size_t kBlock = 256;
  RelationRowIds block[kBlock];
  std::string_view last_group;
  std::uint32_t last_number = kOutside;  // the number of last_group, once one is assigned
  for (std::size_t first = 0; first < row_count; first += kBlock) {
    const std::size_t count = std::min(kBlock, row_count - first);
    rows.samples_and_groups(first, count, block);
    for (std::size_t j = 0; j < count; ++j) {
      const RelationRowIds& row = block[j];
      const std::uint32_t p = row_position[first + j];
      if (p == kOutside) {
        missing.offer(row.sample);
        continue;
      }
      in_rows[p] = 1;
      if (row.group.empty()) continue;
      if (last_number == kOutside || row.group != last_group) {
        last_group = row.group;
        last_number = groups.number(row.group);
      }
      groups.assign_number(p, last_number);
    }
  }
  if (missing.text)
    return DataError::validation("fold set " + fs + " is missing relation sample " + quoted(*missing.text))
        .at({"sample_ids"});
  Smallest absent;
  std::size_t absent_at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (in_rows[k]) continue;
    if (!absent.text || sample_ids[k] < *absent.text) absent_at = k;
    absent.offer(sample_ids[k]);
  }
  if (absent.text)
    return DataError::validation("fold set " + fs + " references sample " + quoted(*absent.text) +
                                 " absent from sample relations")
        .at({"sample_ids", absent_at});

  for (const auto& [sample, group] : fold_set.sample_groups) {
    const std::uint32_t p = position.find(sample, sample_ids);
    const std::optional<std::string_view> relation_group = p != PlaceIndex::kNone ? groups.of(p) : std::nullopt;
    if (relation_group && *relation_group != group)
      return DataError::validation("fold set " + fs + " group " + quoted(group) + " for sample " + quoted(sample) +
                                   " conflicts with relation group " + quoted(*relation_group))
          .at({"sample_groups", sample});
  }

  // Built once for all folds: the leakage check of a fold then costs only
  // the rows touching its validation samples. The fold lists are the
  // positions the fold set's own rules resolved (each sample of the set,
  // listed at most once).
  const OriginIndex origins(rows, row_position, n);
  std::vector<std::uint32_t> in_train(n, 0);
  std::uint32_t stamp = 0;
  for (std::size_t f = 0; f < fold_set.folds.size(); ++f) {
    const ValidFoldSet::Fold& fold = fold_set.folds[f];
    ++stamp;
    for (std::uint32_t p : fold.train) in_train[p] = stamp;
    // The table's groups, not the fold set's.
    NVD_TRY_WITHIN(groups.check_fold(fold.fold_id, fold.train, fold.validation, stamp, sample_ids), "folds", f);
    NVD_TRY_WITHIN(origins.check(fold.fold_id, in_train, stamp, fold.validation), "folds", f);
  }
  return ok_status();
}

Status check_fold_set_against_rows(const FoldSet& fold_set, const std::vector<RelationRowIds>& rows) {
  NVD_ASSIGN(const ValidFoldSet valid, validate_fold_set_text(FoldSetText::of(fold_set)));
  return check_fold_set_against_rows(valid, rows);
}

Status SampleRelationTable::validate_fold_set(const FoldSet& fold_set) const {
  NVD_TRY(validate());
  NVD_ASSIGN(const ValidFoldSet valid, validate_fold_set_text(FoldSetText::of(fold_set)));
  return check_fold_set_against_rows(valid, relation_row_ids(rows));
}

}  // namespace nomvik_data
