// Sample relation tables and fold sets.
//
// A sample relation table lists the observations of a dataset, one row per
// observation: the physical sample it belongs to, its source and target, its
// repetition group and, for augmented observations, the observation it was
// derived from. A fold set partitions the samples into cross-validation
// folds. The checks here make sure no repetition group and no augmentation
// origin crosses the train/validation boundary of any fold.
//
// Tables in real use hold hundreds of thousands of rows and leave-one-out
// fold sets as many folds, so every check here is O(n log n) in the size of
// its input: nothing walks the whole table once per fold or once per row.
//
// Reading a table document streams its rows (one row held at a time) unless the
// whole table is asked for. Thread-safe in the usual way of values: records
// share nothing, so several threads may read one record at once; a record being
// changed must not be read meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json_value.hpp"

namespace nomvik_data {

// Sample to repetition group. Transparent, so it can be searched with
// borrowed sample texts.
using SampleGroupMap = std::map<SampleId, GroupId, std::less<>>;

struct AugmentationMetadata {
  std::string transform_id;
  std::optional<std::string> params_fingerprint;
  json::Object metadata;

  Status validate() const;
};

struct SampleRelation {
  ObservationId observation_id;
  SampleId sample_id;
  std::optional<SourceId> source_id;
  std::optional<TargetId> target_id;
  std::optional<GroupId> group_id;
  std::optional<OriginId> origin_id;
  std::optional<RepetitionId> repetition_id;
  bool augmented = false;
  bool excluded = false;
  json::Object metadata;
  std::vector<std::string> tags;
  std::optional<AugmentationMetadata> augmentation;
};

struct FoldSet;

// Reads a sample relation table document in one pass, judging each row and
// then handing it to `each` (when given) as it is read, never holding more
// than one row. Returns the reading error if the text has one, else the
// table's verdict: the same outcome as reading the whole table and
// validating it.
Status read_and_validate_sample_relation_table(std::string_view text,
                                               const std::function<void(SampleRelation&&)>& each = {});

struct SampleRelationTable {
  std::vector<SampleRelation> rows;

  Status validate() const;
  // For every row that declares a group, sample -> group (a later row wins;
  // after validation all rows of a sample agree).
  SampleGroupMap sample_groups() const;
  // Checks the fold set against this table: both validated, the same
  // samples, agreeing groups, and no group or origin leaking in any fold.
  Status validate_fold_set(const FoldSet& fold_set) const;
};

struct FoldAssignment {
  std::string fold_id;
  std::vector<SampleId> train_sample_ids;
  std::vector<SampleId> validation_sample_ids;
  json::Object metadata;
};

struct FoldSet {
  std::string id;
  std::vector<SampleId> sample_ids;
  std::vector<FoldAssignment> folds;
  SampleGroupMap sample_groups;

  Status validate() const;
};

}  // namespace nomvik_data
