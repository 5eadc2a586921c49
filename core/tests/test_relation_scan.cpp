// The first pass over relation table documents may only ever say "valid"
// where the exact reader and the table rules agree; everywhere else the
// exact reader runs. Valid tables of several shapes are broken at every
// place (each byte cut off, dropped or replaced, snippets inserted between
// any two bytes) and random small tables break the table rules; every text
// is judged by the pass on one thread and with the row array split at its
// middle, and a "valid" must be the exact verdict too. The valid shapes
// below and the valid random tables must also be read by the pass, or it
// buys nothing.
#include <random>
#include <string>
#include <vector>

#include "../src/relation_scan.hpp"
#include "nomvik_data/api.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/parse_and_validate.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"
#include "mutations.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;

namespace {

std::string exact(std::string_view text) {
  const nd::Status s = nd::read_and_validate_sample_relation_table(text);
  return s.ok() ? "ok" : s.error().message();
}

// Checks the pass on one thread and on two against the exact verdict;
// returns whether the pass found the text valid on one thread.
bool judge(const std::string& text, const std::string& exact_verdict, const std::string& what) {
  const std::string shown = text.size() > 400 ? text.substr(0, 400) + "..." : text;
  const bool one = nd::relation_table_surely_valid(text, text.size() + 1);
  const bool two = nd::relation_table_surely_valid(text, 0);
  if (one || two) CHECK_EQ(exact_verdict, std::string("ok"), what + " judged valid by the first pass: " + shown);
  CHECK_MSG(one == two, what + ": one and two threads differ: " + shown);
  // Where it knows the table valid, its fingerprint is the exact one.
  for (std::size_t from : {text.size() + 1, std::size_t{0}}) {
    const std::optional<std::string> digest = nd::relation_table_fingerprint_if_valid(text, from);
    CHECK_MSG(digest.has_value() == one, what + ": the fingerprint pass and the check differ: " + shown);
    if (!digest) continue;
    const nd::Result<std::string> expected = nd::sample_relation_fingerprint_of_document(text);
    CHECK_EQ(*digest, expected.ok() ? expected.value() : expected.error().message(), what + ": " + shown);
  }
  // The exported check gives the exact verdict whichever way it went.
  const nd::Status api = nd::api::validate_sample_relation_table_json(text);
  CHECK_EQ(api.ok() ? std::string("ok") : api.error().message(), exact_verdict, what + ": " + shown);
  return one;
}

// Valid tables in the shapes the pass reads: compact and spaced, every
// member, nulls, augmentation with and without its optional members, free
// metadata with nesting, escapes, non-ASCII text and numbers of all forms.
const std::vector<std::string> kValid = {
    R"({"rows":[{"observation_id":"o1","sample_id":"s1"}]})",
    R"( { "rows" : [ { "observation_id" : "o1" , "sample_id" : "s1" , "group_id" : "g1" } ,)"
    "\n\t\r"
    R"({ "sample_id" : "s1" , "observation_id" : "o2" , "group_id" : "g1" , "augmented" : true , "origin_id" : "o1" } ] } )",
    R"({"rows":[{"observation_id":"o1","sample_id":"s1","source_id":"nir","target_id":"y","group_id":"g","origin_id":null,)"
    R"("repetition_id":"r-1.2_3","augmented":false,"excluded":true,"metadata":{},"tags":[],"augmentation":null},)"
    R"({"observation_id":"o2","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,"origin_id":"o1",)"
    R"("repetition_id":null,"augmented":true,"tags":["a","b\"c","\u00e9"],)"
    R"("augmentation":{"transform_id":"noise","params_fingerprint":"ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789abcdef0123",)"
    R"("metadata":{"k":[1,{"x":null}]}}}]})",
    R"({"rows":[{"observation_id":"o1","sample_id":"s1","metadata":{"batch":3,"w":0.5,"neg":-12.25,"z":0,"big":)"
    R"(123456789012345678901234567890,"t":true,"f":false,"n":null,"s":"caf\u00e9 \/ \n \\ h\u00e9","u":"Ω漢𝄞",)"
    R"("deep":[[[{"a":[[]]}]]],"dup":1,"dup":2,"":{}}},)"
    R"({"observation_id":"o2","sample_id":"s2","augmented":true,"origin_id":"o1","augmentation":{"transform_id":" t ",)"
    R"("params_fingerprint":null}},)"
    R"({"observation_id":"o3","sample_id":"s2","augmented":true,"origin_id":"o2","augmentation":{"metadata":{"k":1},)"
    R"("transform_id":"x"}}]})",
    R"({"rows":[{"observation_id":"a","sample_id":"s","metadata":{"a":-12.25,"b":0.5,"c":[1,-3,"x",true,null,{}],)"
    R"("d":{"e":1.0,"f":100.0,"g":0.001,"h":18446744073709551615,"i":-9223372036854775808}},"tags":[]},)"
    R"({"observation_id":"b","sample_id":"s","metadata":{"h":1.50,"i":-0},"augmented":true,"origin_id":"a",)"
    R"("augmentation":{"transform_id":"t","metadata":{}}}]})",
};

// Texts spliced in at every place of the valid tables, beside the common ones.
std::vector<std::string> snippets() {
  std::vector<std::string> all = test_support::kCommonSnippets;
  for (const char* s : {"\"sample_id\":\"s9\",", "\"observation_id\":\"o9\",", "\"augmented\":true,",
                        "\"origin_id\":\"o1\",", "\"group_id\":\"g2\",", "\"metadata\":{},", "\"tags\":null,",
                        "\"extra\":1,", "{\"observation_id\":\"o1\",\"sample_id\":\"s1\"},",
                        "\"augmentation\":{\"transform_id\":\" \"},"})
    all.emplace_back(s);
  return all;
}

// Small id pools, so that repeats, group conflicts and dangling origins are
// common.
std::string random_table(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int rows = 1 + pick(8);
  std::string t = "{\"rows\":[";
  for (int k = 0; k < rows; ++k) {
    if (k) t += pick(4) ? "," : " ,\n";
    t += "{\"observation_id\":\"o" + std::to_string(pick(12)) + "\",\"sample_id\":\"s" + std::to_string(pick(4)) + "\"";
    if (pick(2)) t += ",\"group_id\":\"g" + std::to_string(pick(3)) + "\"";
    const bool augmented = pick(3) == 0;
    if (augmented || pick(10) == 0) t += ",\"augmented\":true";
    if (augmented ? pick(8) != 0 : pick(10) == 0) t += ",\"origin_id\":\"o" + std::to_string(pick(12)) + "\"";
    if (pick(5) == 0) {
      const char* transforms[] = {"\"n\"", "\" \"", "\"\\u0020\"", "\"f\""};
      t += ",\"augmentation\":{\"transform_id\":" + std::string(transforms[pick(4)]);
      if (pick(2)) t += pick(2) ? ",\"params_fingerprint\":\"" + std::string(64, 'a') + "\"" : ",\"params_fingerprint\":\"ab\"";
      if (pick(3) == 0) t += pick(2) ? ",\"metadata\":{\" \":1}" : ",\"metadata\":{\"k\":1}";
      t += "}";
    }
    if (pick(2)) t += ",\"metadata\":{\"w\":" + std::to_string(pick(100)) + "}";
    t += "}";
  }
  return t + "]}";
}

}  // namespace

int main() {
  const std::vector<std::string> kSnippets = snippets();
  for (std::size_t b = 0; b < kValid.size(); ++b) {
    const std::string& base = kValid[b];
    const std::string where = "table " + std::to_string(b);
    CHECK_MSG(judge(base, exact(base), where), where + " is not read by the first pass");
    test_support::for_each_mutation(base, kSnippets, where,
                                    [](const std::string& text, const std::string& what) { judge(text, exact(text), what); });
  }

  std::mt19937 rng(2026121305);
  int valid = 0, fast = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string text = random_table(rng);
    const std::string verdict = exact(text);
    fast += judge(text, verdict, "random table");
    valid += verdict == "ok";
  }
  // Every valid one is in a shape the pass reads.
  CHECK_MSG(valid > 1000 && fast == valid,
            "random tables: " + std::to_string(valid) + " valid, " + std::to_string(fast) + " read by the pass");

  // A table large enough to be split: the guess of the second half lands in
  // a metadata string that looks like a row boundary, and in rows with
  // nested objects; a fault in either half is found.
  for (int variant = 0; variant < 4; ++variant) {
    std::string text = "{\"rows\":[";
    const int n = 3000;
    for (int k = 0; k < n; ++k) {
      if (k) text += ", ";
      text += "{\"observation_id\":\"o" + std::to_string(k) + "\",\"sample_id\":\"s" + std::to_string(k / 2) +
              "\",\"group_id\":\"g" + std::to_string(k / 8) + "\",\"metadata\":{\"s\":\"}, {\\\"x\",\"l\":[{},{}]}";
      if (k % 3 == 2) text += ",\"augmented\":true,\"origin_id\":\"o" + std::to_string(k - 1) + "\"";
      if (variant == 1 && k == n / 4) text += ",\"group_id\":\"late\"";
      if (variant == 2 && k == 3 * n / 4) text += ",\"origin_id\":\"nowhere\",\"augmented\":true";
      if (variant == 3 && k == n - 1) text += ",\"sample_id\":\"s0\",\"group_id\":\"g9\"";
      text += "}";
    }
    text += "]}";
    const std::string verdict = exact(text);
    CHECK_EQ(std::string(verdict == "ok" ? "ok" : "fault"), std::string(variant == 0 ? "ok" : "fault"),
             "large table " + std::to_string(variant));
    CHECK_MSG(judge(text, verdict, "large table " + std::to_string(variant)) == (variant == 0),
              "large table " + std::to_string(variant));
  }

  // The cross-row rules between and within the halves of a split table:
  // each case changes a few rows of a valid table of 3,000 rows.
  struct Row {
    std::string observation, sample, group, origin;
  };
  struct CrossCase {
    const char* what;
    bool valid;
    std::vector<std::pair<int, Row>> changes;  // row number and its new ids ("" leaves a member out)
  };
  const int n = 3000;
  const auto base_row = [](int k) {
    return Row{"o" + std::to_string(k), "s" + std::to_string(k / 2), "g" + std::to_string(k / 8),
               k % 3 == 2 ? "o" + std::to_string(k - 1) : ""};
  };
  const std::vector<CrossCase> cross_cases = {
      {"an observation id of the first half repeated in the second", false, {{2250, {"o5", "s1125", "g281", ""}}}},
      {"an observation id repeated far apart in one half", false, {{1400, {"o3", "s700", "g175", ""}}}},
      {"a sample of the first half with another group in the second", false, {{2250, {"o2250", "s0", "g9", ""}}}},
      {"a sample of the first half with its group in the second", true, {{2250, {"o2250", "s0", "g0", ""}}}},
      {"a sample of the first half without a group in the second", true, {{2250, {"o2250", "s0", "", ""}}}},
      {"an origin in the first half naming an observation of the second", true, {{1, {"o1", "s0", "g0", "o2999"}}}},
      {"an origin naming a later observation of its own half", true, {{4, {"o4", "s2", "g0", "o700"}}}},
      {"an origin in the second half naming a later observation", true, {{1600, {"o1600", "s800", "g200", "o2990"}}}},
      {"an origin in the first half naming no observation", false, {{10, {"o10", "s5", "g1", "o9999"}}}},
      {"an origin in the second half naming no observation", false, {{2999, {"o2999", "s1499", "g374", "x"}}}},
      {"an origin naming its own row", false, {{2000, {"o2000", "s1000", "g250", "o2000"}}}},
  };
  for (const CrossCase& c : cross_cases) {
    std::string text = "{\"rows\":[";
    for (int k = 0; k < n; ++k) {
      Row r = base_row(k);
      for (const auto& [at, changed] : c.changes)
        if (at == k) r = changed;
      if (k) text += ", ";
      text += "{\"observation_id\":\"" + r.observation + "\",\"sample_id\":\"" + r.sample + "\"";
      if (!r.group.empty()) text += ",\"group_id\":\"" + r.group + "\"";
      if (!r.origin.empty()) text += ",\"augmented\":true,\"origin_id\":\"" + r.origin + "\"";
      text += ",\"metadata\":{\"k\":" + std::to_string(k) + "}}";
    }
    text += "]}";
    const std::string verdict = exact(text);
    CHECK_MSG((verdict == "ok") == c.valid, std::string(c.what) + ": " + verdict);
    CHECK_MSG(judge(text, verdict, c.what) == c.valid, c.what);
  }

  // The canonical text is written in pieces of some tens of KiB: rows far
  // larger than a piece, rows the copy cannot take (escapes, decimals not in
  // their shortest form, keys out of order: the exact writer writes those)
  // next to piece boundaries, and rows whose canonical text is much longer
  // than their own (absent members written as null) must all give the exact
  // fingerprint.
  struct PieceCase {
    const char* what;
    int every;         // every how many rows the odd row comes
    std::string odd;   // the odd row's members after its identifiers
  };
  const std::vector<PieceCase> piece_cases = {
      {"rows larger than a piece", 700, ",\"metadata\":{\"s\":\"" + std::string(150000, 'x') + "\"}"},
      {"a large row the copy cannot take", 900, ",\"metadata\":{\"s\":\"\\u0041" + std::string(90000, 'y') + "\"}"},
      {"escaped strings", 37, ",\"tags\":[\"a\\\"b\"],\"metadata\":{\"k\":\"\\n\"}"},
      {"decimals written longer than their shortest form", 41, ",\"metadata\":{\"w\":1.50,\"v\":2.0}"},
      {"keys out of order", 43, ",\"metadata\":{\"b\":1,\"a\":{\"y\":[],\"x\":{}}}"},
      {"short rows written long", 1, ""},
  };
  for (const PieceCase& c : piece_cases) {
    std::string text = "{\"rows\":[";
    for (int k = 0; k < 5000; ++k) {
      if (k) text += ",";
      // Observation ids out of byte order, so the rows are written in
      // another order than they are read.
      text += "{\"observation_id\":\"o" + std::to_string((k * 7919) % 5000) + "\",\"sample_id\":\"s" +
              std::to_string(k) + "\"";
      text += k % c.every == 0 ? c.odd : ",\"tags\":[],\"metadata\":{\"w\":0.25,\"n\":" + std::to_string(k) + "}";
      text += "}";
    }
    text += "]}";
    CHECK_MSG(judge(text, exact(text), c.what), std::string(c.what) + " is not read by the first pass");
  }

  // A fold set against a table large enough to be read in two halves: the
  // check reads the rows where the pass keeps them, and must give what the
  // record's check gives, row numbers across the halves included.
  {
    constexpr int kRows = 12000;  // about 1.7 MB: above the size read on two threads
    std::string fold_set = "{\"id\":\"cv\",\"sample_ids\":[";
    for (int s = 0; s < kRows / 2; ++s) fold_set += (s ? ",\"s" : "\"s") + std::to_string(s) + "\"";
    fold_set += "],\"folds\":[";
    for (int f = 0; f < 2; ++f) {
      std::string train, validation;
      for (int s = 0; s < kRows / 2; ++s) {
        std::string& list = (s / 4) % 2 == f ? validation : train;
        list += (list.empty() ? "\"s" : ",\"s") + std::to_string(s) + "\"";
      }
      fold_set += (f ? ",{\"fold_id\":\"f" : "{\"fold_id\":\"f") + std::to_string(f) + "\",\"train_sample_ids\":[" +
                  train + "],\"validation_sample_ids\":[" + validation + "]}";
    }
    fold_set += "]}";
    const nd::Result<nd::FoldSet> record = nd::api::parse_and_validate<nd::FoldSet>(fold_set);
    CHECK_MSG(record.ok(), "the large fold set reads");
    struct FoldCase {
      const char* what;
      bool valid;
      std::vector<std::pair<int, Row>> changes;  // row number and its new ids
    };
    const std::vector<FoldCase> fold_cases = {
        {"a valid table", true, {}},
        {"an origin in the second half leaking to the first", false, {{9001, {"o9001", "s4500", "g1125", "o1"}}}},
        {"an origin in the first half leaking to the second", false, {{1, {"o1", "s0", "g0", "o9001"}}}},
        {"a group of the second half crossing a fold", false,
         {{10008, {"o10008", "s5004", "g0", ""}}, {10009, {"o10009", "s5004", "g0", "o10008"}}}},
        {"a sample of the second half not in the fold set", false, {{11999, {"o11999", "zz", "g1499", "o11998"}}}},
    };
    const auto verdict = [](const nd::Status& s) { return s.ok() ? std::string("ok") : s.error().message(); };
    for (const FoldCase& c : fold_cases) {
      std::string text = "{\"rows\":[";
      for (int k = 0; k < kRows; ++k) {
        Row r{"o" + std::to_string(k), "s" + std::to_string(k / 2), "g" + std::to_string(k / 8),
              k % 2 ? "o" + std::to_string(k - 1) : ""};
        for (const auto& [at, changed] : c.changes)
          if (at == k) r = changed;
        text += (k ? ",{\"observation_id\":\"" : "{\"observation_id\":\"") + r.observation + "\",\"sample_id\":\"" +
                r.sample + "\",\"group_id\":\"" + r.group + "\"" +
                (r.origin.empty() ? std::string() : ",\"augmented\":true,\"origin_id\":\"" + r.origin + "\"") +
                ",\"metadata\":{\"pad\":\"" + std::string(60, 'p') + "\"}}";
      }
      text += "]}";
      const nd::Result<nd::SampleRelationTable> table = nd::json::read_document<nd::SampleRelationTable>(text);
      CHECK_MSG(table.ok() && record.ok(), std::string(c.what) + ": the table reads");
      if (!table.ok() || !record.ok()) continue;
      const std::string expected = verdict(table.value().validate_fold_set(record.value()));
      CHECK_MSG((expected == "ok") == c.valid, std::string(c.what) + ": " + expected);
      CHECK_EQ(verdict(nd::api::validate_fold_set_against_sample_relations_json(fold_set, text)), expected, c.what);
    }
  }
  return test_summary();
}
