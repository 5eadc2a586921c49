#include "nomvik_data/relation.hpp"

#include <limits>
#include <unordered_set>
#include <utility>

#include "nomvik_data/text.hpp"

namespace nomvik_data {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sample relation table

Status AugmentationMetadata::validate() const {
  if (is_blank(transform_id)) return DataError::validation("augmentation metadata transform_id is empty");
  if (params_fingerprint && !is_hex_digest(*params_fingerprint))
    return DataError::validation("augmentation " + quoted(transform_id) +
                                 " params_fingerprint must be a 64-character hex digest");
  for (const auto& [key, value] : metadata) {
    if (is_blank(key))
      return DataError::validation("augmentation " + quoted(transform_id) + " metadata contains an empty key");
  }
  return ok_status();
}

void SampleRelationChecker::add(const SampleRelation& row) {
  ++rows_;
  if (!failure_.ok()) return;
  Status s = check(row);
  if (!s.ok()) failure_ = std::move(s);
}

Status SampleRelationChecker::check(const SampleRelation& row) {
  std::string_view obs = row.observation_id.view();
  if (observations_.contains(obs)) return DataError::validation("duplicate observation id " + quoted(obs));
  observations_.insert(arena_.keep(obs));

  if (row.group_id) {
    std::string_view sample = row.sample_id.view();
    std::string_view group = row.group_id->view();
    if (const std::string_view* known = group_of_sample_.find(sample)) {
      if (*known != group)
        return DataError::validation("sample " + quoted(sample) + " appears with conflicting groups " +
                                     quoted(*known) + " and " + quoted(group));
    } else {
      group_of_sample_.try_emplace(arena_.keep(sample), arena_.keep(group));
    }
  }

  if (row.augmented && !row.origin_id)
    return DataError::validation("augmented observation " + quoted(obs) + " has no origin_id");
  if (!row.augmented && row.origin_id)
    return DataError::validation("non-augmented observation " + quoted(obs) + " declares origin_id");

  if (row.augmentation) {
    NVD_TRY(row.augmentation->validate());
    if (!row.augmented)
      return DataError::validation("non-augmented observation " + quoted(obs) + " declares augmentation metadata");
  }

  if (row.origin_id) {
    std::string_view origin = row.origin_id->view();
    if (origin == obs) return DataError::validation("observation " + quoted(obs) + " cannot be its own origin");
    if (!origins_.contains(origin)) {
      std::string_view kept = arena_.keep(origin);
      origins_.insert(kept);
      origin_list_.push_back(kept);
    }
  }
  return ok_status();
}

Status SampleRelationChecker::finish() const {
  if (rows_ == 0) return DataError::validation("sample relation table contains no rows");
  if (!failure_.ok()) return failure_;
  // An origin may name an observation of a later row, so origins are judged
  // once every row is in: one lookup each, and the smallest dangling one is
  // reported.
  const std::string_view* dangling = nullptr;
  for (const std::string_view& origin : origin_list_) {
    if (!observations_.contains(origin) && (dangling == nullptr || origin < *dangling)) dangling = &origin;
  }
  if (dangling) return DataError::validation("origin " + quoted(*dangling) + " is not present as an observation");
  return ok_status();
}

Status SampleRelationTable::validate() const {
  SampleRelationChecker checker;
  for (const SampleRelation& row : rows) checker.add(row);
  return checker.finish();
}

namespace {

// The table document with its rows streamed rather than stored; read with
// the messages of the table itself.
struct StreamedSampleRelationTable {
  json::ElementStream<SampleRelation> rows;
};

}  // namespace

template <>
struct json::RecordInfo<StreamedSampleRelationTable> {
  static constexpr std::string_view name = json::RecordInfo<SampleRelationTable>::name;
  static constexpr bool deny_unknown_fields = json::RecordInfo<SampleRelationTable>::deny_unknown_fields;
  static constexpr auto members = std::make_tuple(member("rows", &StreamedSampleRelationTable::rows));
};

Status read_and_validate_sample_relation_table(std::string_view text,
                                               const std::function<void(SampleRelation&&)>& each) {
  SampleRelationChecker checker;
  StreamedSampleRelationTable doc;
  doc.rows.each = [&](SampleRelation&& row) {
    checker.add(row);
    if (each) each(std::move(row));
  };
  NVD_TRY(json::read_document_into(text, doc));
  return checker.finish();
}

SampleGroupMap SampleRelationTable::sample_groups() const {
  SampleGroupMap out;
  for (const SampleRelation& row : rows) {
    if (row.group_id) out.insert_or_assign(row.sample_id, *row.group_id);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fold sets

Result<SampleSet> unique_samples(std::string_view label, const std::vector<SampleId>& samples) {
  SampleSet out;
  for (const SampleId& s : samples) {
    if (!out.insert(s.view()).second)
      return DataError::validation(std::string(label) + " contains duplicate sample " + quoted(s.view()));
  }
  return out;
}

Status validate_group_boundary(std::string_view fold_id, const SampleSet& train, const SampleSet& validation,
                               const SampleGroupMap& groups) {
  if (groups.empty()) return ok_status();
  std::set<std::string_view> train_groups;
  for (std::string_view s : train) {
    auto it = groups.find(s);
    if (it != groups.end()) train_groups.insert(it->second.view());
  }
  if (train_groups.empty()) return ok_status();
  for (std::string_view s : validation) {
    auto it = groups.find(s);
    if (it != groups.end() && train_groups.contains(it->second.view()))
      return DataError::relation_boundary_violation(
          "group", "fold " + quoted(fold_id) + " leaks group " + quoted(it->second.view()) + " across train/validation");
  }
  return ok_status();
}

Status FoldSet::validate() const {
  if (is_blank(id)) return DataError::validation("fold set id is empty");
  if (sample_ids.empty()) return DataError::validation("fold set contains no samples");
  if (folds.empty()) return DataError::validation("fold set contains no folds");

  NVD_ASSIGN(SampleSet universe, unique_samples("fold set sample_ids", sample_ids));
  for (const auto& [sample, group] : sample_groups) {
    if (!universe.contains(sample.view()))
      return DataError::validation("sample group map references unknown sample " + quoted(sample.view()));
  }

  // The validation count of every sample; the map doubles as the universe.
  std::map<std::string_view, std::size_t> counts;
  for (std::string_view s : universe) counts.emplace_hint(counts.end(), s, 0);

  std::unordered_set<std::string_view> fold_ids;
  fold_ids.reserve(folds.size());
  for (const FoldAssignment& fold : folds) {
    if (is_blank(fold.fold_id)) return DataError::validation("fold assignment id is empty");
    if (!fold_ids.insert(fold.fold_id).second)
      return DataError::validation("duplicate fold id " + quoted(fold.fold_id));
    const std::string fold_label = "fold " + quoted(fold.fold_id);
    NVD_ASSIGN(SampleSet train, unique_samples(fold_label + " train_sample_ids", fold.train_sample_ids));
    NVD_ASSIGN(SampleSet validation, unique_samples(fold_label + " validation_sample_ids", fold.validation_sample_ids));
    if (validation.empty()) return DataError::validation(fold_label + " has no validation samples");

    // Walk the union of both sets in ascending order, each sample once; the
    // same merge finds the smallest overlapping sample for the next rule.
    std::optional<std::string_view> overlap;
    auto t = train.begin();
    auto v = validation.begin();
    while (t != train.end() || v != validation.end()) {
      std::string_view next;
      if (v == validation.end() || (t != train.end() && *t < *v)) {
        next = *t++;
      } else if (t == train.end() || *v < *t) {
        next = *v++;
      } else {
        next = *t;
        if (!overlap) overlap = next;
        ++t;
        ++v;
      }
      if (!counts.contains(next))
        return DataError::validation(fold_label + " references unknown sample " + quoted(next));
    }
    if (overlap) return DataError::validation(fold_label + " has train/validation overlap at sample " + quoted(*overlap));

    for (std::string_view s : validation) ++counts.find(s)->second;
    NVD_TRY(validate_group_boundary(fold.fold_id, train, validation, sample_groups));
  }

  for (const auto& [sample, count] : counts) {
    if (count != 1)
      return DataError::validation("sample " + quoted(sample) + " appears in validation " + std::to_string(count) +
                                   " time(s), expected exactly once");
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Origin boundary

OriginIndex::OriginIndex(const std::vector<SampleRelation>& rows) : rows_(rows) {
  std::unordered_map<std::string_view, std::string_view> sample_of_observation;
  sample_of_observation.reserve(rows.size());
  // A repeated observation id keeps its last row, as a map built in row
  // order would; validated tables have none.
  for (const SampleRelation& row : rows) sample_of_observation[row.observation_id.view()] = row.sample_id.view();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SampleRelation& row = rows[k];
    if (!row.origin_id) continue;
    auto it = sample_of_observation.find(row.origin_id->view());
    if (it == sample_of_observation.end()) continue;
    std::size_t link = links_.size();
    links_.push_back(Link{k, row.sample_id.view(), it->second});
    by_own_[row.sample_id.view()].push_back(link);
    by_origin_[it->second].push_back(link);
  }
}

Status OriginIndex::check(std::string_view fold_id, const SampleSet& train, const SampleSet& validation) const {
  if (links_.empty() || train.empty()) return ok_status();
  // links_ is in row order, so the smallest leaking link is the first
  // leaking row.
  std::size_t first = std::numeric_limits<std::size_t>::max();
  for (std::string_view s : validation) {
    if (auto it = by_own_.find(s); it != by_own_.end()) {
      for (std::size_t link : it->second) {
        if (link < first && train.contains(links_[link].origin_sample)) first = link;
      }
    }
    if (auto it = by_origin_.find(s); it != by_origin_.end()) {
      for (std::size_t link : it->second) {
        if (link < first && train.contains(links_[link].own_sample)) first = link;
      }
    }
  }
  if (first == std::numeric_limits<std::size_t>::max()) return ok_status();
  const SampleRelation& row = rows_[links_[first].row];
  return DataError::relation_boundary_violation("origin", "fold " + quoted(fold_id) + " leaks augmentation origin " +
                                                              quoted(row.origin_id->view()) + " across train/validation");
}

Status validate_origin_boundary(std::string_view fold_id, const SampleSet& train, const SampleSet& validation,
                                const std::vector<SampleRelation>& rows) {
  return OriginIndex(rows).check(fold_id, train, validation);
}

Status SampleRelationTable::validate_fold_set(const FoldSet& fold_set) const {
  NVD_TRY(validate());
  NVD_TRY(fold_set.validate());

  const std::string fs = quoted(fold_set.id);
  std::set<std::string_view> relation_samples;
  for (const SampleRelation& row : rows) relation_samples.insert(row.sample_id.view());
  std::set<std::string_view> fold_samples;
  for (const SampleId& s : fold_set.sample_ids) fold_samples.insert(s.view());
  for (std::string_view s : relation_samples) {
    if (!fold_samples.contains(s))
      return DataError::validation("fold set " + fs + " is missing relation sample " + quoted(s));
  }
  for (std::string_view s : fold_samples) {
    if (!relation_samples.contains(s))
      return DataError::validation("fold set " + fs + " references sample " + quoted(s) +
                                   " absent from sample relations");
  }

  const SampleGroupMap relation_groups = sample_groups();
  for (const auto& [sample, group] : fold_set.sample_groups) {
    auto it = relation_groups.find(sample);
    if (it != relation_groups.end() && it->second != group)
      return DataError::validation("fold set " + fs + " group " + quoted(group.view()) + " for sample " +
                                   quoted(sample.view()) + " conflicts with relation group " +
                                   quoted(it->second.view()));
  }

  // Built once for all folds: the leakage check of a fold then costs only
  // the rows touching its validation samples.
  const OriginIndex origins(rows);
  for (const FoldAssignment& fold : fold_set.folds) {
    NVD_ASSIGN(SampleSet train, unique_samples("fold " + quoted(fold.fold_id) + " train_sample_ids",
                                               fold.train_sample_ids));
    NVD_ASSIGN(SampleSet validation, unique_samples("fold " + quoted(fold.fold_id) + " validation_sample_ids",
                                                    fold.validation_sample_ids));
    NVD_TRY(validate_group_boundary(fold.fold_id, train, validation, relation_groups));
    NVD_TRY(origins.check(fold.fold_id, train, validation));
  }
  return ok_status();
}

}  // namespace nomvik_data

