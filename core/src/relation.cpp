/*
 * Validates sample relation tables. check_row_alone settles the rules a single row can decide.
 * SampleRelationChecker::add applies them along with the cross-row rules (unique observation ids,
 * one group per sample) and records each distinct origin. finish rejects empty tables and origins
 * that name no observation. One checker serves both SampleRelationTable::validate on stored rows
 * and read_and_validate_sample_relation_table, which checks rows as they stream from JSON. The
 * file also derives sample-to-group maps and per-row id views.
 */
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"

#include <limits>
#include <unordered_set>
#include <utility>

#include "nomvik_data/text.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/string_set.hpp"
#include "relation_internal.hpp"

namespace nomvik_data {

using relation_internal::is_hex_digest;
using relation_internal::quoted;

// ---------------------------------------------------------------------------
// Sample relation table

Status AugmentationMetadata::validate() const {
  // Only the first failure is returned: a blank transform_id, then a params_fingerprint rejected
  // by is_hex_digest, then the first blank metadata key.
  if (is_blank(transform_id))
    return DataError::validation("augmentation metadata transform_id is empty").at({"transform_id"});
  if (params_fingerprint && !is_hex_digest(*params_fingerprint))
    return DataError::validation("augmentation " + quoted(transform_id) +
                                 " params_fingerprint must be a 64-character hex digest")
        .at({"params_fingerprint"});
  for (const auto& [key, value] : metadata) {
    if (is_blank(key))
      return DataError::validation("augmentation " + quoted(transform_id) + " metadata contains an empty key")
          .at({"metadata", key});
  }
  return ok_status();
}

// The facts hold views into the row and a pointer to its augmentation, so the row must outlive
// them.
RelationRowFacts RelationRowFacts::of(const SampleRelation& row) {
  RelationRowFacts f;
  f.observation_id = row.observation_id.view();
  f.sample_id = row.sample_id.view();
  if (row.group_id) f.group_id = row.group_id->view();
  if (row.origin_id) f.origin_id = row.origin_id->view();
  f.augmented = row.augmented;
  f.augmentation = row.augmentation ? &*row.augmentation : nullptr;
  return f;
}

// Rules: a row is augmented exactly when it has an origin_id, only augmented rows may carry
// augmentation metadata (which must itself validate), and a row may not name itself as its origin.
// Origin presence is checked before the metadata.
Status check_row_alone(const RelationRowFacts& row) {
  const std::string_view obs = row.observation_id;
  if (row.augmented && !row.origin_id)
    return DataError::validation("augmented observation " + quoted(obs) + " has no origin_id").at({"origin_id"});
  if (!row.augmented && row.origin_id)
    return DataError::validation("non-augmented observation " + quoted(obs) + " declares origin_id").at({"origin_id"});

  if (row.augmentation) {
    NVD_TRY_WITHIN(row.augmentation->validate(), "augmentation");
    if (!row.augmented)
      return DataError::validation("non-augmented observation " + quoted(obs) + " declares augmentation metadata")
          .at({"augmentation"});
  }

  if (row.origin_id && *row.origin_id == obs)
    return DataError::validation("observation " + quoted(obs) + " cannot be its own origin").at({"origin_id"});
  return ok_status();
}

// rows_ counts every row, even after a failure, so that rows_ - 1 is the current row's index. Only
// the first failure is kept, placed at that index.
void SampleRelationChecker::add(const RelationRowFacts& row) {
  ++rows_;
  if (!failure_.ok()) return;
  Status s = check(row);
  if (!s.ok()) failure_ = std::move(s).error().within({"rows", rows_ - 1});
}

// Fetches the same slots that check is about to look up. Once a failure is stored, check no longer
// runs, so this returns early too.
void SampleRelationChecker::prefetch(const RelationRowFacts& row) const {
  if (!failure_.ok()) return;
  observations_.prefetch(row.observation_id);
  if (row.group_id) group_of_sample_.prefetch(row.sample_id);
  if (row.origin_id) origins_.prefetch(*row.origin_id);
}

Status SampleRelationChecker::check(const RelationRowFacts& row) {
  const auto kept = [this](std::string_view s) { return keep(s); };
  std::string_view obs = row.observation_id;
  // The duplicate check runs before the single-row rules, so a duplicated row that is also
  // malformed is reported as a duplicate.
  if (!observations_.try_emplace_kept(obs, kept).second)
    return DataError::validation("duplicate observation id " + quoted(obs)).at({"observation_id"});

  if (row.group_id) {
    std::string_view sample = row.sample_id;
    std::string_view group = *row.group_id;
    // The first group seen for a sample is stored, and later rows with that sample must repeat it.
    // Rows without group_id bind nothing. For example, (s1, g1) followed by (s1, g2) fails, while
    // (s1, g1) followed by (s1, no group) passes.
    auto [known, inserted] = group_of_sample_.try_emplace_kept(sample, kept);
    if (inserted) {
      *known = keep(group);
    } else if (*known != group) {
      return DataError::validation("sample " + quoted(sample) + " appears with conflicting groups " +
                                   quoted(*known) + " and " + quoted(group))
          .at({"group_id"});
    }
  }

  NVD_TRY(check_row_alone(row));

  // Each distinct origin is recorded once, along with the index of the first row that names it.
  if (row.origin_id) {
    origins_.try_emplace_kept(*row.origin_id, [this](std::string_view s) {
      const std::string_view k = keep(s);
      origin_list_.push_back(k);
      origin_rows_.push_back(rows_ - 1);
      return k;
    });
  }
  return ok_status();
}

Status SampleRelationChecker::finish() const {
  if (rows_ == 0) return DataError::validation("sample relation table contains no rows").at({"rows"});
  if (!failure_.ok()) return failure_;
  // An origin may name an observation of a later row, so origins are judged
  // once every row is in: one lookup each, and the smallest dangling one is
  // reported, placed at the first row naming it.
  std::size_t dangling = origin_list_.size();
  constexpr std::size_t kAhead = 8;  // lookups whose slots are fetched ahead
  for (std::size_t k = 0; k < origin_list_.size(); ++k) {
    if (k + kAhead < origin_list_.size()) observations_.prefetch(origin_list_[k + kAhead]);
    const std::string_view origin = origin_list_[k];
    if (!observations_.contains(origin) && (dangling == origin_list_.size() || origin < origin_list_[dangling]))
      dangling = k;
  }
  if (dangling < origin_list_.size())
    return DataError::validation("origin " + quoted(origin_list_[dangling]) + " is not present as an observation")
        .at({"rows", origin_rows_[dangling], "origin_id"});
  return ok_status();
}

// The checker is given the row count up front.
Status SampleRelationTable::validate() const {
  SampleRelationChecker checker(rows.size());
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
  // The name and unknown-field rule are copied from SampleRelationTable, so streamed reads report
  // the same messages as the table itself.
  static constexpr std::string_view name = json::RecordInfo<SampleRelationTable>::name;
  static constexpr bool deny_unknown_fields = json::RecordInfo<SampleRelationTable>::deny_unknown_fields;
  static constexpr auto members = std::make_tuple(member("rows", &StreamedSampleRelationTable::rows));
};

Status read_and_validate_sample_relation_table(std::string_view text,
                                               const std::function<void(SampleRelation&&)>& each) {
  // Each row reaches the checker before it is moved to each, and each still receives rows after a
  // check fails. A parse error is returned before finish runs.
  SampleRelationChecker checker;
  StreamedSampleRelationTable doc;
  doc.rows.each = [&](SampleRelation&& row) {
    checker.add(row);
    if (each) each(std::move(row));
  };
  NVD_TRY(json::read_document_into(text, doc));
  return checker.finish();
}

// A later row for a sample overwrites an earlier one. In a validated table these agree, since a
// sample has at most one group.
SampleGroupMap SampleRelationTable::sample_groups() const {
  SampleGroupMap out;
  for (const SampleRelation& row : rows) {
    if (row.group_id) out.insert_or_assign(row.sample_id, *row.group_id);
  }
  return out;
}

// The views point into rows. A missing group or origin becomes an empty string_view.
std::vector<RelationRowIds> relation_row_ids(const std::vector<SampleRelation>& rows) {
  std::vector<RelationRowIds> out;
  out.reserve(rows.size());
  for (const SampleRelation& row : rows) {
    out.push_back(RelationRowIds{row.observation_id.view(), row.sample_id.view(),
                                 row.group_id ? row.group_id->view() : std::string_view(),
                                 row.origin_id ? row.origin_id->view() : std::string_view()});
  }
  return out;
}

// Strings are copied into arena so the ids outlive the parsed rows. If validation fails, the error
// is returned instead of the ids.
Result<std::vector<RelationRowIds>> read_relation_row_ids(std::string_view text, StringArena& arena) {
  std::vector<RelationRowIds> out;
  NVD_TRY(read_and_validate_sample_relation_table(text, [&](SampleRelation&& row) {
    out.push_back(RelationRowIds{arena.keep(row.observation_id.view()), arena.keep(row.sample_id.view()),
                                 row.group_id ? arena.keep(row.group_id->view()) : std::string_view(),
                                 row.origin_id ? arena.keep(row.origin_id->view()) : std::string_view()});
  }));
  return out;
}

}  // namespace nomvik_data
