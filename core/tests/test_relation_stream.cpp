// The one-pass readers of relation tables (validation, fingerprint and the
// envelope built from a table document judge each row as it is read) must
// agree exactly with reading the whole table into records and judging it:
// same verdict, same message, same digest, same envelope bytes. Random small
// tables, most of them breaking some rule, are run both ways.
#include <algorithm>
#include <random>
#include <string>

#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/json.hpp"
#include "fold_oracle.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;

namespace {

std::string describe(const nd::Status& s) { return s.ok() ? "ok" : s.error().message(); }
template <class T>
std::string describe(const nd::Result<T>& r) {
  return r.ok() ? std::string(r.value()) : r.error().message();
}

// Small id pools so that repeats (duplicate observations, shared samples,
// conflicting groups, origins pointing anywhere) are common.
std::string random_table(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int rows = pick(7);
  std::string t = "{\"rows\":[";
  for (int k = 0; k < rows; ++k) {
    if (k) t += ",";
    t += "{\"observation_id\":\"o" + std::to_string(pick(8)) + "\",\"sample_id\":\"s" + std::to_string(pick(4)) + "\"";
    if (pick(2)) t += ",\"source_id\":\"src" + std::to_string(pick(2)) + "\"";
    if (pick(3)) t += ",\"group_id\":\"g" + std::to_string(pick(3)) + "\"";
    if (pick(3) == 0) t += pick(4) ? ",\"target_id\":\"y\"" : ",\"target_id\":\"z\"";
    if (pick(3) == 0) t += ",\"repetition_id\":\"r\\u00e9" + std::to_string(pick(3)) + "\"";
    if (pick(4) == 0) t += pick(2) ? ",\"excluded\":true" : ",\"excluded\":false";
    const bool augmented = pick(3) == 0;
    if (augmented || pick(8) == 0) t += ",\"augmented\":true";
    if (augmented ? pick(6) != 0 : pick(8) == 0) t += ",\"origin_id\":\"o" + std::to_string(pick(9)) + "\"";
    if (pick(4) == 0) {
      const char* transforms[] = {"\"noise\"", "\" \"", "\"flip\""};
      t += ",\"augmentation\":{\"transform_id\":" + std::string(transforms[pick(3)]);
      if (pick(2)) t += pick(2) ? ",\"params_fingerprint\":\"" + std::string(64, 'a') + "\"" : ",\"params_fingerprint\":\"x\"";
      t += "}";
    }
    if (pick(3) == 0) t += ",\"metadata\":{\"w\":" + std::to_string(pick(100)) + ",\"n\":\"a\\u00e9\"}";
    if (pick(4) == 0) t += ",\"tags\":[\"t\\\"q\"]";
    t += "}";
  }
  t += "]}";
  if (pick(20) == 0) t.pop_back();  // now and then a reading error at the very end
  return t;
}

// Samples s0..s2, source src0 and target y are declared; the tables also
// name s3, src1 and target z, and the plans src0 or src1.
const char* kSchema =
    R"({"dataset_id":"d","sample_ids":["s0","s1","s2"],"sources":[{"id":"src0","name":"N","type_id":"dense_signal",)"
    R"("modality":"nirs","native_representation":{"id":"r","type_id":"t","rank":1,"axes":[{"name":"sample",)"
    R"("kind":"sample"}],"container":"ndarray"},"sample_key":"sample_id","granularity":"per_sample"}],)"
    R"("targets":{"y":{"id":"r","type_id":"t","rank":1,"axes":[{"name":"sample","kind":"sample"}],"container":"ndarray"}}})";

nd::DataPlan plan_of(const char* source) {
  return nd::json::read_document<nd::DataPlan>(
             std::string(R"({"id":"p","steps":[{"kind":"materialize","source_id":")") + source +
             R"(","fit_scope":"stateless","output_representation":"r"}],"output_representation":"r"})")
      .value();
}

// The envelope as the document function builds it: the table read and
// validated whole, then from_parts told so.
std::string envelope_through_records(const nd::DatasetSchema& schema, const nd::DataPlan& plan,
                                     const std::string& text) {
  auto table = nd::json::read_document<nd::SampleRelationTable>(text);
  if (!table.ok()) return table.error().message();
  if (nd::Status s = table.value().validate(); !s.ok()) return s.error().message();
  auto env = nd::CoordinatorDataPlanEnvelope::from_parts(schema, plan, &table.value(), /*parts_validated=*/true);
  return env.ok() ? nd::json::write_document(env.value()) : env.error().message();
}

// The envelope's text written as the table is read, on one thread or, from
// the first byte, on two.
std::string envelope_in_one_pass(const nd::DatasetSchema& schema, const nd::DataPlan& plan, const std::string& text,
                                 bool two_threads) {
  auto env = nd::envelope_json_from_table_document(schema, plan, text, two_threads ? 0 : text.size() + 1);
  return env.ok() ? env.value() : env.error().message();
}

}  // namespace

int main() {
  std::mt19937 rng(20261212);
  int valid = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string text = random_table(rng);
    auto whole = nd::json::read_document<nd::SampleRelationTable>(text);
    nd::Status expected_verdict = whole.ok() ? whole.value().validate() : nd::Status(whole.error());
    CHECK_EQ(describe(nd::read_and_validate_sample_relation_table(text)), describe(expected_verdict), text);

    nd::Result<std::string> expected_digest =
        whole.ok() ? nd::sample_relation_fingerprint(whole.value()) : nd::Result<std::string>(whole.error());
    CHECK_EQ(describe(nd::sample_relation_fingerprint_of_document(text)), describe(expected_digest), text);
    if (expected_verdict.ok()) ++valid;
  }
  // Envelopes: the same bytes or the same first failure, with plans that do
  // and do not name a declared source.
  const auto schema = nd::json::read_document<nd::DatasetSchema>(kSchema).value();
  const nd::DataPlan plans[] = {plan_of("src0"), plan_of("src1")};
  int built = 0;
  for (int n = 0; n < 15000; ++n) {
    const std::string text = random_table(rng);
    const nd::DataPlan& plan = plans[n % 2];
    const std::string expected = envelope_through_records(schema, plan, text);
    CHECK_EQ(envelope_in_one_pass(schema, plan, text, n % 3 == 0), expected, text);
    if (expected.starts_with("{")) ++built;
  }
  CHECK_MSG(built > 100, "only " + std::to_string(built) + " envelopes built");

  // A table large enough for the digest to be taken on a second thread:
  // the same envelope, and the same failure when a late row breaks a rule
  // while the digest is under way.
  for (bool broken : {false, true}) {
    std::string text = "{\"rows\":[";
    const int n = 30000;
    for (int k = 0; k < n; ++k) {
      if (k) text += ",";
      const bool last = k == n - 1;
      text += "{\"observation_id\":\"o" + std::to_string((k * 7919) % n) + "\",\"sample_id\":\"s" +
              std::to_string(k % 3) + "\",\"source_id\":\"src0\",\"metadata\":{\"k\":" + std::to_string(k) + "}";
      if (k % 5 == 4) text += ",\"augmented\":true,\"origin_id\":\"o" + std::to_string(((k - 1) * 7919) % n) + "\"";
      if (last && broken) text += ",\"target_id\":\"nowhere\"";
      text += "}";
    }
    text += "]}";
    const std::string expected = envelope_through_records(schema, plans[0], text);
    for (bool two_threads : {false, true})
      CHECK_EQ(envelope_in_one_pass(schema, plans[0], text, two_threads), expected,
               broken ? "large table, last row broken" : "large table");
    CHECK_MSG(expected.starts_with("{") != broken, expected.substr(0, 200));
    if (!broken) {
      // Large enough to be read back in two parts on two threads: the same
      // envelope, byte for byte, and a valid one.
      auto back = nd::read_coordinator_envelope(expected);
      CHECK_EQ(back.ok() ? nd::json::write_document(back.value()) : back.error().message(), expected,
               "large envelope read back");
      if (back.ok()) CHECK_EQ(describe(back.value().validate()), std::string("ok"), "large envelope validated");
    }
  }

  // The plain one-fold checks the position-based ones are held to.
  {
    const std::vector<nd::SampleId> listed = {nd::fixed_id<nd::SampleId>("a"), nd::fixed_id<nd::SampleId>("b"),
                                              nd::fixed_id<nd::SampleId>("a")};
    auto repeated = fold_oracle::unique_samples("list", listed);
    CHECK_EQ(repeated.ok() ? std::string("ok") : repeated.error().message(),
             std::string("data contract validation failed: list contains duplicate sample `a`"), "unique_samples");
    fold_oracle::SampleSet train, validation;
    train.insert("a");
    validation.insert("b");
    validation.insert("c");
    nd::SampleGroupMap groups;
    groups.emplace(nd::fixed_id<nd::SampleId>("a"), nd::fixed_id<nd::GroupId>("g1"));
    groups.emplace(nd::fixed_id<nd::SampleId>("c"), nd::fixed_id<nd::GroupId>("g1"));
    CHECK_EQ(describe(fold_oracle::validate_group_boundary("f", train, validation, fold_oracle::group_views(groups))),
             std::string("relation boundary violation (group): fold `f` leaks group `g1` across train/validation"),
             "validate_group_boundary");
    const auto table = nd::json::read_document<nd::SampleRelationTable>(
        R"({"rows":[{"observation_id":"o1","sample_id":"a"},{"observation_id":"o2","sample_id":"b","augmented":true,)"
        R"("origin_id":"o1"},{"observation_id":"o3","sample_id":"c","augmented":true,"origin_id":"o1"}]})");
    CHECK_EQ(describe(fold_oracle::validate_origin_boundary("f", train, validation, table.value().rows)),
             std::string("relation boundary violation (origin): fold `f` leaks augmentation origin `o1` across "
                         "train/validation"),
             "validate_origin_boundary");
    fold_oracle::SampleSet apart;
    apart.insert("b");
    CHECK_EQ(describe(fold_oracle::validate_origin_boundary("f", apart, validation, table.value().rows)), std::string("ok"),
             "no origin across");
  }

  // Fold sets over random valid tables (samples in groups, augmented rows
  // derived from other samples' observations): the library's verdict is the
  // plain per-fold checks' first failure (group, then origin, fold by fold).
  int leaking = 0, checked = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = "{\"rows\":[";
    const unsigned samples = 2 + rng() % 5;
    unsigned observations = 0;
    for (unsigned k = 0; k < samples; ++k) {
      const unsigned group = rng() % 4;  // 3: no group
      for (unsigned r = 0, n = 1 + rng() % 2; r < n; ++r) {
        if (observations) text += ",";
        text += "{\"observation_id\":\"o" + std::to_string(observations) + "\",\"sample_id\":\"s" +
                std::to_string(k) + "\"";
        if (group < 3) text += ",\"group_id\":\"g" + std::to_string(group) + "\"";
        if (observations && rng() % 3 == 0)
          text += ",\"augmented\":true,\"origin_id\":\"o" + std::to_string(rng() % observations) + "\"";
        text += "}";
        ++observations;
      }
    }
    text += "]}";
    auto table = nd::json::read_document<nd::SampleRelationTable>(text);
    CHECK_EQ(table.ok() ? describe(table.value().validate()) : table.error().message(), std::string("ok"), text);
    if (!table.ok() || !table.value().validate().ok()) continue;
    const auto& rows = table.value().rows;
    nd::FoldSet folds;
    folds.id = "fs";
    for (const auto& row : rows)
      if (std::find(folds.sample_ids.begin(), folds.sample_ids.end(), row.sample_id) == folds.sample_ids.end())
        folds.sample_ids.push_back(row.sample_id);
    // Every sample validated by exactly one fold, trained on by some others.
    const unsigned fold_count = 1 + rng() % 3;
    std::vector<unsigned> validated_by;
    for (std::size_t k = 0; k < folds.sample_ids.size(); ++k) validated_by.push_back(rng() % fold_count);
    for (unsigned f = 0; f < fold_count; ++f) {
      nd::FoldAssignment fold;
      fold.fold_id = "f" + std::to_string(f);
      for (std::size_t k = 0; k < folds.sample_ids.size(); ++k) {
        if (validated_by[k] == f) fold.validation_sample_ids.push_back(folds.sample_ids[k]);
        else if (rng() % 3) fold.train_sample_ids.push_back(folds.sample_ids[k]);
      }
      folds.folds.push_back(std::move(fold));
    }
    if (!folds.validate().ok()) continue;
    const nd::SampleGroupMap groups = table.value().sample_groups();
    const auto group_views = fold_oracle::group_views(groups);
    nd::Status expected;
    for (const auto& fold : folds.folds) {
      const auto train = fold_oracle::unique_samples("train", fold.train_sample_ids);
      const auto validation = fold_oracle::unique_samples("validation", fold.validation_sample_ids);
      expected = fold_oracle::validate_group_boundary(fold.fold_id, train.value(), validation.value(), group_views);
      if (expected.ok())
        expected = fold_oracle::validate_origin_boundary(fold.fold_id, train.value(), validation.value(), rows);
      if (!expected.ok()) break;
    }
    ++checked;
    if (!expected.ok()) ++leaking;
    CHECK_EQ(describe(table.value().validate_fold_set(folds)), describe(expected), text);
  }
  CHECK_MSG(checked - leaking > 50 && leaking > 50, "of " + std::to_string(checked) + " fold sets, " + std::to_string(leaking) + " leaking");

  // The generator must reach valid tables too, or the digests compared
  // above would all be error messages.
  CHECK_MSG(valid > 500, "only " + std::to_string(valid) + " valid tables generated");
  return test_summary();
}
