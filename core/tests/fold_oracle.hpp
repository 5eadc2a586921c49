// Fold boundary checks written the plain way, one fold at a time over sets of
// samples: the oracle the library's position-based checks are held to. Kept
// with the tests only; the library ships the position-based checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/string_set.hpp"

namespace fold_oracle {

namespace nd = nomvik_data;

// A set of samples borrowed from the record that lists them.
using SampleSet = nd::StringSet;
// Sample -> group views.
using SampleGroupViews = nd::StringMap<std::string_view>;

inline std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// The set of the listed samples, or "{label} contains duplicate sample `x`"
// naming the first sample (in list order) that repeats an earlier one.
inline nd::Result<SampleSet> unique_samples(std::string_view label, const std::vector<nd::SampleId>& samples) {
  SampleSet out(samples.size());
  for (const nd::SampleId& s : samples) {
    if (!out.insert(s.view()))
      return nd::DataError::validation(std::string(label) + " contains duplicate sample " + quoted(s.view()));
  }
  return out;
}

inline SampleGroupViews group_views(const nd::SampleGroupMap& groups) {
  SampleGroupViews out(groups.size());
  for (const auto& [sample, group] : groups) out.try_emplace(sample.view(), group.view());
  return out;
}

// A "group" violation when a group holds a training sample and a validation
// sample of the fold, naming the group of the smallest such validation
// sample.
inline nd::Status validate_group_boundary(std::string_view fold_id, const SampleSet& train,
                                          const SampleSet& validation, const SampleGroupViews& groups) {
  if (groups.empty()) return nd::ok_status();
  nd::StringSet train_groups;
  train.for_each([&](std::string_view s) {
    if (const std::string_view* g = groups.find(s)) train_groups.insert(*g);
  });
  std::optional<std::string_view> leaking;
  validation.for_each([&](std::string_view s) {
    const std::string_view* g = groups.find(s);
    if (g && train_groups.contains(*g) && (!leaking || s < *leaking)) leaking = s;
  });
  if (!leaking) return nd::ok_status();
  return nd::DataError::relation_boundary_violation(
      "group", "fold " + quoted(fold_id) + " leaks group " + quoted(*groups.find(*leaking)) +
                   " across train/validation");
}

// An "origin" violation naming the first row, in row order, whose own sample
// and whose origin's sample sit on opposite sides of the fold (one level of
// origin; chains are not followed).
inline nd::Status validate_origin_boundary(std::string_view fold_id, const SampleSet& train,
                                           const SampleSet& validation, const std::vector<nd::SampleRelation>& rows) {
  nd::StringMap<std::string_view> sample_of_observation(rows.size());
  for (const nd::SampleRelation& row : rows)
    *sample_of_observation.try_emplace(row.observation_id.view()).first = row.sample_id.view();
  for (const nd::SampleRelation& row : rows) {
    if (!row.origin_id) continue;
    const std::string_view* origin_sample = sample_of_observation.find(row.origin_id->view());
    if (origin_sample == nullptr) continue;
    const std::string_view own = row.sample_id.view();
    if ((train.contains(own) && validation.contains(*origin_sample)) ||
        (validation.contains(own) && train.contains(*origin_sample)))
      return nd::DataError::relation_boundary_violation(
          "origin", "fold " + quoted(fold_id) + " leaks augmentation origin " + quoted(row.origin_id->view()) +
                        " across train/validation");
  }
  return nd::ok_status();
}

}  // namespace fold_oracle
