// Fold set documents read in place must give what reading the record and
// validating it gives: the same verdict, message and place, the same texts,
// and the same verdict against a table. Valid fold sets of several shapes
// are broken at every place (each byte cut off, dropped or replaced,
// snippets inserted between any two bytes); the plain shapes must also be
// read in place, or the reading buys nothing.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nomvik_data/api.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/parse_and_validate.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/relation_json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;

namespace {

std::string verdict(const nd::Status& s) { return s.ok() ? "ok" : nd::descriptor_json(s.error().descriptor()); }
template <class T>
std::string verdict(const nd::Result<T>& r) {
  return r.ok() ? "ok" : nd::descriptor_json(r.error().descriptor());
}

// Groups s1 and s2 together, s3 an augmentation of s1's observation, s5 of
// s4's.
const std::string kTable =
    R"({"rows":[{"observation_id":"o1","sample_id":"s1","group_id":"g1"},)"
    R"({"observation_id":"o2","sample_id":"s2","group_id":"g1"},)"
    R"({"observation_id":"o3","sample_id":"s3","augmented":true,"origin_id":"o1"},)"
    R"({"observation_id":"o4","sample_id":"s4","group_id":"g2"},)"
    R"({"observation_id":"o5","sample_id":"s5","augmented":true,"origin_id":"o4"},)"
    R"({"observation_id":"o6","sample_id":"s6"}]})";

// Valid against the table, in shapes read in place: compact and spaced,
// members in any order, sample groups (one sample given twice: the last
// stays), empty fold metadata and training lists.
const std::vector<std::string> kPlain = {
    R"({"id":"cv","sample_ids":["s1","s2","s3","s4","s5","s6"],"folds":[)"
    R"({"fold_id":"f1","train_sample_ids":["s4","s5","s6"],"validation_sample_ids":["s1","s2","s3"]},)"
    R"({"fold_id":"f2","train_sample_ids":["s1","s2","s3"],"validation_sample_ids":["s6","s5","s4"]}]})",
    " {\n\t\"folds\" : [ { \"validation_sample_ids\" : [ \"s1\" , \"s2\" , \"s3\" , \"s4\" , \"s5\" ] , "
    "\"metadata\" : { } , \"fold_id\" : \"a b\" , \"train_sample_ids\" : [ ] } , {\"fold_id\":\"c\","
    "\"train_sample_ids\":[\"s1\"],\"validation_sample_ids\":[\"s6\"]} ] , \"sample_groups\" : { \"s2\" : \"g1\" , "
    "\"s1\" : \"x\" , \"s1\" : \"g1\" } , \"id\" : \"two words\" ,\r\n \"sample_ids\" : [ \"s6\" , \"s5\" , \"s4\" , "
    "\"s3\" , \"s2\" , \"s1\" ] } ",
    R"({"id":"cv","sample_groups":{},"sample_ids":["s1","s2","s3","s4","s5","s6"],"folds":[)"
    R"({"fold_id":"f1","train_sample_ids":[],"validation_sample_ids":["s1","s2","s3","s4","s5","s6"]}]})",
};

// Valid too, but left to the exact reader: escapes, fold metadata, a fold
// given as an array, an unknown member.
const std::vector<std::string> kOther = {
    R"({"id":"c\u0076","sample_ids":["s1","s2","s3","s4","s5","\u00736"],"folds":[)"
    R"({"fold_id":"f1","train_sample_ids":[],"validation_sample_ids":["s1","s2","s3","s4","s5","s6"]}]})",
    R"({"id":"cv","sample_ids":["s1","s2","s3","s4","s5","s6"],"folds":[)"
    R"({"fold_id":"f1","train_sample_ids":[],"validation_sample_ids":["s1","s2","s3","s4","s5","s6"],)"
    R"("metadata":{"seed":7}}],"note":[1,2]})",
    R"({"id":"cv","sample_ids":["s1","s2","s3","s4","s5","s6"],"folds":[)"
    R"(["f1",[],["s1","s2","s3","s4","s5","s6"]]]})",
};

// Texts spliced in at every place of the valid fold sets.
const std::vector<std::string> kSnippets = {
    "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\x01", "\xc3", "\xff", "0", "x", "null", "\\u0073", "\"s1\",",
    "\"s7\",", "\"s4\",", "\"\",", "\"id\":\"cv\",", "\"sample_ids\":[],", "\"folds\":[],", "\"metadata\":{},",
    "\"sample_groups\":{\"s1\":\"g2\"},", "\"sample_groups\":{\"s9\":\"g\"},", "\"fold_id\":\"f2\",",
    "{\"fold_id\":\"f3\",\"train_sample_ids\":[\"s1\"],\"validation_sample_ids\":[\"s6\"]},",
};

std::vector<std::string> listed(const nd::ValidFoldSet& valid, const std::vector<std::uint32_t>& positions) {
  std::vector<std::string> out;
  for (std::uint32_t p : positions) out.emplace_back(valid.sample_ids[p]);
  return out;
}
std::vector<std::string> listed(const std::vector<nd::SampleId>& ids) {
  std::vector<std::string> out;
  for (const nd::SampleId& s : ids) out.push_back(s.str());
  return out;
}

// Compares the reading with the record's; returns whether the text was read
// in place.
bool judge(const std::string& text, const nd::SampleRelationTable& table, const std::string& what) {
  const std::string shown = text.size() > 300 ? text.substr(0, 300) + "..." : text;
  const nd::Result<nd::FoldSet> record = nd::api::parse_and_validate<nd::FoldSet>(text);
  const nd::Result<nd::ValidFoldSet> read = nd::read_valid_fold_set(text);
  CHECK_EQ(verdict(read), verdict(record), what + ": " + shown);
  // The exported calls on the document give what the record gives.
  CHECK_EQ(verdict(nd::api::validate_fold_set_json(text)), verdict(record), what + ": validation: " + shown);
  const nd::Result<std::string> fingerprint = nd::api::fold_set_fingerprint_json(text);
  CHECK_EQ(fingerprint.ok() ? fingerprint.value() : verdict(fingerprint),
           record.ok() ? nd::fold_set_fingerprint(record.value()).value() : verdict(record),
           what + ": fingerprint: " + shown);
  if (!read.ok() || !record.ok()) return false;
  const nd::ValidFoldSet& valid = read.value();
  const nd::FoldSet& fs = record.value();
  CHECK_EQ(std::string(valid.id), fs.id, what + ": id");
  CHECK_MSG(std::vector<std::string>(valid.sample_ids.begin(), valid.sample_ids.end()) == listed(fs.sample_ids),
            what + ": sample_ids");
  std::vector<std::pair<std::string, std::string>> groups, expected_groups;
  for (const auto& [s, g] : valid.sample_groups) groups.emplace_back(s, g);
  for (const auto& [s, g] : fs.sample_groups) expected_groups.emplace_back(s.str(), g.str());
  CHECK_MSG(groups == expected_groups, what + ": sample_groups");
  CHECK_MSG(valid.folds.size() == fs.folds.size(), what + ": folds");
  for (std::size_t f = 0; f < valid.folds.size() && f < fs.folds.size(); ++f) {
    CHECK_EQ(std::string(valid.folds[f].fold_id), fs.folds[f].fold_id, what + ": fold_id");
    CHECK_MSG(listed(valid, valid.folds[f].train) == listed(fs.folds[f].train_sample_ids), what + ": train");
    CHECK_MSG(listed(valid, valid.folds[f].validation) == listed(fs.folds[f].validation_sample_ids),
              what + ": validation");
  }
  CHECK_EQ(verdict(nd::api::validate_fold_set_against_sample_relations_json(text, kTable)),
           verdict(table.validate_fold_set(fs)), what + " against the table: " + shown);
  return valid.record == nullptr;
}

// A fold set of `n` samples s1..sn, fold f1 training on the first half and
// validating the second, f2 the other way round, with `change` applied to
// f1's lists first. Its lists are longer than the reader's look-ahead, so
// that a fault is met both while samples are still being read and among the
// last ones.
using ListChange = std::function<void(std::vector<std::string>&, std::vector<std::string>&)>;

std::string long_lists(std::size_t n, const ListChange& change) {
  std::vector<std::string> first, second;
  for (std::size_t k = 1; k <= n; ++k) (k <= n / 2 ? first : second).push_back("s" + std::to_string(k));
  std::vector<std::string> train = first, validation = second;
  change(train, validation);
  const auto list = [](const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t k = 0; k < ids.size(); ++k) out += (k ? ",\"" : "\"") + ids[k] + "\"";
    return out + "]";
  };
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  return "{\"id\":\"cv\",\"sample_ids\":" + list(all) + ",\"folds\":[{\"fold_id\":\"f1\",\"train_sample_ids\":" +
         list(train) + ",\"validation_sample_ids\":" + list(validation) +
         "},{\"fold_id\":\"f2\",\"train_sample_ids\":" + list(second) + ",\"validation_sample_ids\":" + list(first) +
         "}]}";
}

}  // namespace

int main() {
  const nd::Result<nd::SampleRelationTable> table = nd::json::read_document<nd::SampleRelationTable>(kTable);
  CHECK_MSG(table.ok(), "the table reads");
  if (!table.ok()) return test_summary();
  std::vector<std::string> bases = kPlain;
  bases.insert(bases.end(), kOther.begin(), kOther.end());
  for (std::size_t b = 0; b < bases.size(); ++b) {
    const std::string& base = bases[b];
    const std::string where = "fold set " + std::to_string(b);
    CHECK_EQ(verdict(nd::api::parse_and_validate<nd::FoldSet>(base)), std::string("ok"), where + " is valid");
    CHECK_MSG(judge(base, table.value(), where) == (b < kPlain.size()), where + ": read in place or not");
    for (std::size_t at = 0; at <= base.size(); ++at) {
      const std::string place = where + " at " + std::to_string(at);
      judge(base.substr(0, at), table.value(), place + ", cut");
      if (at < base.size()) judge(base.substr(0, at) + base.substr(at + 1), table.value(), place + ", dropped");
      for (const std::string& s : kSnippets) {
        judge(base.substr(0, at) + s + base.substr(at), table.value(), place + ", inserted");
        if (at < base.size()) judge(base.substr(0, at) + s + base.substr(at + 1), table.value(), place + ", replaced");
      }
    }
  }
  // Long lists broken at each place: a sample the set does not list, one
  // listed earlier in the same list, one of the other side; and a list cut
  // short, so that the fold validates too few. Lists in the set's order are
  // read by guessing each sample as the one after the sample before: two
  // samples swapped, or the first moved to this place, keep the set valid
  // in another order (the guess missing once, twice in a row); the first
  // moved here and the second after it again repeats the second where the
  // guess holds.
  const std::size_t n = 40;
  CHECK_MSG(judge(long_lists(n, [](auto&, auto&) {}), table.value(), "long lists"), "long lists: read in place");
  for (std::size_t at = 0; at < n / 2; ++at) {
    for (bool in_validation : {false, true}) {
      const std::string where = "long lists, " + std::string(in_validation ? "validation" : "train") + " at " +
                                std::to_string(at);
      const auto broken = [&](const ListChange& f) {
        return long_lists(n, [&](auto& train, auto& validation) {
          if (in_validation) f(validation, train);
          else f(train, validation);
        });
      };
      judge(broken([&](auto& list, auto&) { list[at] = "s99"; }), table.value(), where + ", unknown");
      judge(broken([&](auto& list, auto&) { list[at] = list[at == 0 ? 1 : at - 1]; }), table.value(),
            where + ", repeated");
      judge(broken([&](auto& list, auto& other) { list[at] = other[at]; }), table.value(), where + ", overlap");
      judge(broken([&](auto& list, auto&) { list.resize(at); }), table.value(), where + ", cut short");
      if (at + 1 < n / 2)
        judge(broken([&](auto& list, auto&) { std::swap(list[at], list[at + 1]); }), table.value(),
              where + ", swapped");
      const auto first_moved = [&](auto& list) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at) + 1, list.front());
        list.erase(list.begin());
      };
      judge(broken([&](auto& list, auto&) { first_moved(list); }), table.value(), where + ", first moved");
      judge(broken([&](auto& list, auto&) {
              first_moved(list);
              list.insert(list.begin() + static_cast<std::ptrdiff_t>(at) + 1, list.front());
            }),
            table.value(), where + ", first moved, second repeated");
    }
  }
  return test_summary();
}
