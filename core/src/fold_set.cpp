// Fold sets: their own rules, and their checks against the rows of a
// relation table (coverage, the table's groups, augmentation origins).
#include <limits>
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

constexpr std::uint32_t kOutside = 0xFFFFFFFFu;

// Lookups of a long list in a large index: the slot of the key this many
// places on is fetched while this one is looked up, so that the cache
// misses overlap instead of each stalling in turn.
constexpr std::size_t kLookAhead = 8;

// The positions in the fold set of a fold's list (kOutside for a sample the
// set does not list), failing on the first sample, in list order, that
// repeats an earlier one of the list. mark[p] == stamp flags the positions
// already seen in this list; samples outside the set are offered to
// `outside_smallest` (and only they need a set of their own).
Status resolve_fold_list(const std::vector<SampleId>& list, const StringMap<std::uint32_t>& position,
                         std::vector<std::uint32_t>& mark, std::uint32_t stamp, const std::string& label,
                         std::vector<std::uint32_t>& out, Smallest& outside_smallest) {
  out.clear();
  out.reserve(list.size());
  StringSet outside;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k + kLookAhead < list.size()) position.prefetch(list[k + kLookAhead].view());
    const SampleId& s = list[k];
    const std::uint32_t* p = position.find(s.view());
    bool repeated;
    if (p) {
      repeated = mark[*p] == stamp;
      mark[*p] = stamp;
    } else {
      repeated = !outside.insert(s.view());
      outside_smallest.offer(s.view());
    }
    if (repeated) return DataError::validation(label + " contains duplicate sample " + quoted(s.view())).at({k});
    out.push_back(p ? *p : kOutside);
  }
  return ok_status();
}

// Where a fold first lists a sample: the train list before the validation
// list, as the fold is read.
JsonPath first_listing(const FoldAssignment& fold, std::string_view sample) {
  for (const auto* list : {&fold.train_sample_ids, &fold.validation_sample_ids}) {
    for (std::size_t k = 0; k < list->size(); ++k)
      if ((*list)[k].view() == sample)
        return JsonPath{list == &fold.train_sample_ids ? "train_sample_ids" : "validation_sample_ids", k};
  }
  return {};
}

// Repetition groups numbered, with the group of every sample position, for
// the group boundary of each fold in turn.
class PositionGroups {
 public:
  explicit PositionGroups(std::size_t samples) : of_(samples, kOutside) {}

  // Puts the sample at `position` in `group` (a later call for the same
  // position wins).
  void assign(std::uint32_t position, std::string_view group) {
    auto [g, added] = number_.try_emplace(group, static_cast<std::uint32_t>(names_.size()));
    if (added) {
      names_.push_back(group);
      trained_.push_back(0);
    }
    of_[position] = *g;
  }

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
                    const std::vector<SampleId>& sample_ids) {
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
      if (leaking == kOutside || sample_ids[p].view() < sample_ids[leaking].view()) {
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

}  // namespace

Status FoldSet::validate() const {
  if (is_blank(id)) return DataError::validation("fold set id is empty").at({"id"});
  if (sample_ids.empty()) return DataError::validation("fold set contains no samples").at({"sample_ids"});
  if (folds.empty()) return DataError::validation("fold set contains no folds").at({"folds"});

  // Every sample of the set gets a position; the work per fold then runs on
  // arrays indexed by position, with one lookup per listed sample.
  const std::size_t n = sample_ids.size();
  StringMap<std::uint32_t> position(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kLookAhead < n) position.prefetch(sample_ids[k + kLookAhead].view());
    if (!position.try_emplace(sample_ids[k].view(), static_cast<std::uint32_t>(k)).second)
      return DataError::validation("fold set sample_ids contains duplicate sample " + quoted(sample_ids[k].view()))
          .at({"sample_ids", k});
  }
  for (const auto& [sample, group] : sample_groups) {
    if (!position.contains(sample.view()))
      return DataError::validation("sample group map references unknown sample " + quoted(sample.view()))
          .at({"sample_groups", sample.view()});
  }
  PositionGroups groups(n);
  for (const auto& [sample, group] : sample_groups) groups.assign(*position.find(sample.view()), group.view());

  std::vector<std::uint32_t> counts(n, 0);  // how many folds validate each sample
  std::vector<std::uint32_t> in_train(n, 0), in_validation(n, 0);
  std::vector<std::uint32_t> train, validation;
  StringSet fold_ids(folds.size());
  std::uint32_t stamp = 0;  // marks equal to it belong to the current fold
  for (std::size_t f = 0; f < folds.size(); ++f) {
    const FoldAssignment& fold = folds[f];
    ++stamp;
    if (is_blank(fold.fold_id)) return DataError::validation("fold assignment id is empty").at({"folds", f, "fold_id"});
    if (!fold_ids.insert(fold.fold_id))
      return DataError::validation("duplicate fold id " + quoted(fold.fold_id)).at({"folds", f, "fold_id"});
    const std::string fold_label = "fold " + quoted(fold.fold_id);
    Smallest unknown;
    NVD_TRY_WITHIN(resolve_fold_list(fold.train_sample_ids, position, in_train, stamp,
                                     fold_label + " train_sample_ids", train, unknown),
                   "folds", f, "train_sample_ids");
    NVD_TRY_WITHIN(resolve_fold_list(fold.validation_sample_ids, position, in_validation, stamp,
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
      if (in_train[p] != stamp) continue;
      const bool smaller = !overlap.text || sample_ids[p].view() < *overlap.text;
      overlap.offer(sample_ids[p].view());
      if (smaller) overlap_at = k;
    }
    if (overlap.text)
      return DataError::validation(fold_label + " has train/validation overlap at sample " + quoted(*overlap.text))
          .at({"folds", f, "validation_sample_ids", overlap_at});

    for (std::uint32_t p : validation) ++counts[p];
    // The fold set's own groups.
    NVD_TRY_WITHIN(groups.check_fold(fold.fold_id, train, validation, stamp, sample_ids), "folds", f);
  }

  Smallest miscounted;
  for (std::size_t k = 0; k < n; ++k)
    if (counts[k] != 1) miscounted.offer(sample_ids[k].view());
  if (miscounted.text) {
    const std::uint32_t k = *position.find(*miscounted.text);
    return DataError::validation("sample " + quoted(*miscounted.text) + " appears in validation " +
                                 std::to_string(counts[k]) + " time(s), expected exactly once")
        .at({"sample_ids", std::size_t{k}});
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Origin boundary

OriginIndex::OriginIndex(const std::vector<RelationRowIds>& rows, const StringMap<std::uint32_t>& position,
                         std::size_t samples)
    : rows_(rows) {
  // A repeated observation id keeps its last row, as a map built in row
  // order would; validated tables have none.
  StringMap<std::string_view> sample_of_observation(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kLookAhead < rows.size()) sample_of_observation.prefetch(rows[k + kLookAhead].observation);
    *sample_of_observation.try_emplace(rows[k].observation).first = rows[k].sample;
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kLookAhead < rows.size()) {
      const RelationRowIds& ahead = rows[k + kLookAhead];
      if (!ahead.origin.empty()) sample_of_observation.prefetch(ahead.origin);
      position.prefetch(ahead.sample);
    }
    const RelationRowIds& row = rows[k];
    if (row.origin.empty()) continue;
    const std::string_view* origin_sample = sample_of_observation.find(row.origin);
    if (origin_sample == nullptr) continue;
    const std::uint32_t* own = position.find(row.sample);
    const std::uint32_t* origin = position.find(*origin_sample);
    if (own && origin) links_.push_back(Link{k, *own, *origin});
  }
  // Both lists laid out flat by counting: per position, its links in row
  // order.
  auto lay_out = [&](std::uint32_t Link::*sample, std::vector<std::size_t>& start, std::vector<std::size_t>& list) {
    start.assign(samples + 1, 0);
    for (const Link& link : links_) ++start[link.*sample + 1];
    for (std::size_t p = 0; p < samples; ++p) start[p + 1] += start[p];
    list.resize(links_.size());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t l = 0; l < links_.size(); ++l) list[next[links_[l].*sample]++] = l;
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
  const RelationRowIds& row = rows_[links_[first].row];
  return DataError::relation_boundary_violation("origin", "fold " + quoted(fold_id) + " leaks augmentation origin " +
                                                              quoted(row.origin) + " across train/validation")
      .at({"validation_sample_ids", first_at});
}

Status check_fold_set_against_rows(const FoldSet& fold_set, const std::vector<RelationRowIds>& rows) {
  const std::string fs = quoted(fold_set.id);
  // The fold set's samples numbered; the relation rows' samples looked up
  // once each.
  const std::size_t n = fold_set.sample_ids.size();
  StringMap<std::uint32_t> position(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kLookAhead < n) position.prefetch(fold_set.sample_ids[k + kLookAhead].view());
    position.try_emplace(fold_set.sample_ids[k].view(), static_cast<std::uint32_t>(k));
  }
  std::vector<std::uint32_t> row_position(rows.size(), kOutside);
  std::vector<char> in_rows(n, 0);
  Smallest missing;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kLookAhead < rows.size()) position.prefetch(rows[k + kLookAhead].sample);
    if (const std::uint32_t* p = position.find(rows[k].sample)) {
      row_position[k] = *p;
      in_rows[*p] = 1;
    } else {
      missing.offer(rows[k].sample);
    }
  }
  if (missing.text)
    return DataError::validation("fold set " + fs + " is missing relation sample " + quoted(*missing.text))
        .at({"sample_ids"});
  Smallest absent;
  std::size_t absent_at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (in_rows[k]) continue;
    if (!absent.text || fold_set.sample_ids[k].view() < *absent.text) absent_at = k;
    absent.offer(fold_set.sample_ids[k].view());
  }
  if (absent.text)
    return DataError::validation("fold set " + fs + " references sample " + quoted(*absent.text) +
                                 " absent from sample relations")
        .at({"sample_ids", absent_at});

  // For every row that declares a group, sample -> group; a later row wins.
  PositionGroups groups(n);
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (!rows[k].group.empty()) groups.assign(row_position[k], rows[k].group);
  for (const auto& [sample, group] : fold_set.sample_groups) {
    const std::uint32_t* p = position.find(sample.view());
    const std::optional<std::string_view> relation_group = p ? groups.of(*p) : std::nullopt;
    if (relation_group && *relation_group != group.view())
      return DataError::validation("fold set " + fs + " group " + quoted(group.view()) + " for sample " +
                                   quoted(sample.view()) + " conflicts with relation group " +
                                   quoted(*relation_group))
          .at({"sample_groups", sample.view()});
  }

  // Built once for all folds: the leakage check of a fold then costs only
  // the rows touching its validation samples. A valid fold set's lists
  // repeat nothing and name only its own samples (anything else is passed
  // over rather than trusted).
  const OriginIndex origins(rows, position, n);
  std::vector<std::uint32_t> in_train(n, 0);
  std::vector<std::uint32_t> train, validated;
  auto positions_of = [&](const std::vector<SampleId>& list, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k + kLookAhead < list.size()) position.prefetch(list[k + kLookAhead].view());
      if (const std::uint32_t* p = position.find(list[k].view())) out.push_back(*p);
    }
  };
  std::uint32_t stamp = 0;
  for (std::size_t f = 0; f < fold_set.folds.size(); ++f) {
    const FoldAssignment& fold = fold_set.folds[f];
    ++stamp;
    positions_of(fold.train_sample_ids, train);
    positions_of(fold.validation_sample_ids, validated);
    for (std::uint32_t p : train) in_train[p] = stamp;
    // The table's groups, not the fold set's.
    NVD_TRY_WITHIN(groups.check_fold(fold.fold_id, train, validated, stamp, fold_set.sample_ids), "folds", f);
    NVD_TRY_WITHIN(origins.check(fold.fold_id, in_train, stamp, validated), "folds", f);
  }
  return ok_status();
}

Status SampleRelationTable::validate_fold_set(const FoldSet& fold_set) const {
  NVD_TRY(validate());
  NVD_TRY(fold_set.validate());
  return check_fold_set_against_rows(fold_set, relation_row_ids(rows));
}

}  // namespace nomvik_data
