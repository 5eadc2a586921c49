// Canonical encodings behind the fingerprints: the exact bytes, their
// equality with the generic-value path they shortcut, the streamed digest
// against the digest of the whole text, and the caller's record left as it
// was.
#include <string>
#include <vector>

#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/sha256.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// Parses a fixture into T. Any failure prints the message and the document and exits with status
// 2, so a malformed fixture stops the run instead of counting as a failed check.
template <class T>
T read_or_die(const std::string& text) {
  auto r = json::read_document<T>(text);
  if (!r.ok()) {
    std::cerr << "cannot read test document: " << r.error().message() << "\n" << text << "\n";
    std::exit(2);
  }
  return std::move(r).value();
}

// Folds a Result into one string: "(ok) " plus the value on success, or the error message on
// failure. A CHECK_EQ then shows the error text whenever a success was expected.
std::string error_of(const nd::Result<std::string>& r) { return r.ok() ? "(ok) " + r.value() : r.error().message(); }

// The fold set canonical form as the generic value gives it: the record
// written, read into a generic value (members sorted at every level), empty
// sample groups and fold metadata dropped, written again. `sorted_text` must
// already have its lists in canonical order.
std::string fold_set_by_generic_value(const std::string& sorted_text) {
  auto fs = read_or_die<nd::FoldSet>(sorted_text);
  // Writing the typed record and parsing it back into a generic value is what sorts the members at
  // every level.
  auto v = json::parse_value(json::write_document(fs));
  if (!v.ok()) return "unreadable";
  json::Object& top = v.value().as_object();
  // sample_groups is removed only when present and empty; non-empty groups stay in the expected
  // form.
  if (auto it = top.find("sample_groups"); it != top.end() && it->second.is_object() && it->second.as_object().empty())
    top.erase(it);
  // Each fold's empty metadata object is removed. For example, fold "a" in the first case below
  // carries "metadata":{} in its input, and that member is absent from the expected bytes.
  for (json::Value& fold : top["folds"].as_array()) {
    json::Object& f = fold.as_object();
    if (auto it = f.find("metadata"); it != f.end() && it->second.is_object() && it->second.as_object().empty())
      f.erase(it);
  }
  return json::to_json(v.value());
}

// The relation canonical form by the round trip through the generic value.
std::string relations_by_generic_value(const std::string& sorted_text) {
  // Unlike the fold set path, nothing is dropped here. The table is written, parsed generically,
  // read back into a typed table and written again, so defaults and member order come from the
  // typed writer.
  auto table = read_or_die<nd::SampleRelationTable>(sorted_text);
  auto v = json::parse_value(json::write_document(table));
  if (!v.ok()) return "unreadable";
  auto back = json::read_from_value<nd::SampleRelationTable>(v.value());
  // A failed read-back yields its message, which the following comparison then shows.
  if (!back.ok()) return back.error().message();
  return json::write_document(back.value());
}

void test_worked_fold_set_example() {
  // Both sample_ids and folds are out of order here, and no fold has metadata.
  const std::string doc =
      R"({"id":"fs","sample_ids":["b","a"],"folds":[)"
      R"({"fold_id":"f2","train_sample_ids":["a"],"validation_sample_ids":["b"]},)"
      R"({"fold_id":"f1","train_sample_ids":["b"],"validation_sample_ids":["a"]}]})";
  // Folds are sorted by fold_id (f1, f2), sample_ids become ["a","b"], and top-level members
  // appear in key order: folds, id, sample_ids.
  const std::string want =
      R"({"folds":[{"fold_id":"f1","train_sample_ids":["b"],"validation_sample_ids":["a"]},)"
      R"({"fold_id":"f2","train_sample_ids":["a"],"validation_sample_ids":["b"]}],"id":"fs","sample_ids":["a","b"]})";
  auto fs = read_or_die<nd::FoldSet>(doc);
  CHECK_EQ(error_of(nd::fold_set_canonical_json(fs)), "(ok) " + want, "worked example bytes");
  // The fingerprint is the SHA-256 hex of exactly the canonical bytes above.
  CHECK_EQ(error_of(nd::fold_set_fingerprint(fs)), "(ok) " + nd::sha256_hex(want), "worked example digest");
}

void test_fold_set_matches_generic_value() {
  // unsorted is the input. sorted is the same record with its lists already put in canonical order
  // by hand, which the generic-value path requires.
  struct Case {
    const char* what;
    std::string unsorted;
    std::string sorted;
  };
  // The first case mixes set and unset sample_groups, empty lists, an empty metadata object,
  // nested metadata with a small exponent, and escaped control and non-ASCII text. The second
  // checks byte order of mixed-case ids ("B" < "_" < "a" < "b"), an id with escaped quotes, and
  // the number 1e16.
  std::vector<Case> cases = {
      {"groups and nested metadata",
       R"({"id":"k","sample_ids":["s3","s1","s2"],"sample_groups":{"s2":"g","s1":"h"},"folds":[)"
       R"({"fold_id":"z","train_sample_ids":["s2","s1"],"validation_sample_ids":["s3"],)"
       R"("metadata":{"zeta":[1,{"b":1.5e-7,"a":null}],"alpha":{"y":true,"x":"t\tab\u0001\u00e9"}}},)"
       R"({"fold_id":"a","train_sample_ids":[],"validation_sample_ids":["s2","s1"],"metadata":{}}]})",
       R"({"id":"k","sample_ids":["s1","s2","s3"],"sample_groups":{"s1":"h","s2":"g"},"folds":[)"
       R"({"fold_id":"a","train_sample_ids":[],"validation_sample_ids":["s1","s2"]},)"
       R"({"fold_id":"z","train_sample_ids":["s1","s2"],"validation_sample_ids":["s3"],)"
       R"("metadata":{"zeta":[1,{"b":1.5e-7,"a":null}],"alpha":{"y":true,"x":"t\tab\u0001\u00e9"}}}]})"},
      {"byte order of ids, not case-folded",
       R"({"id":"Q \"quoted\"","sample_ids":["b","B","_","a"],"folds":[)"
       R"({"fold_id":"b","train_sample_ids":["a","B"],"validation_sample_ids":["b","_"]},)"
       R"({"fold_id":"B","train_sample_ids":[],"validation_sample_ids":["a","B"],"metadata":{"n":1e16}}]})",
       R"({"id":"Q \"quoted\"","sample_ids":["B","_","a","b"],"folds":[)"
       R"({"fold_id":"B","train_sample_ids":[],"validation_sample_ids":["B","a"],"metadata":{"n":1e16}},)"
       R"({"fold_id":"b","train_sample_ids":["B","a"],"validation_sample_ids":["_","b"]}]})"},
  };
  // Forty samples: lists holding a few of them and lists holding most are
  // put in order by different means.
  {
    // Pads ids to two digits, so 5 becomes "s05" and 39 becomes "s39". Text order then equals
    // numeric order.
    const auto id = [](int k) { return "\"s" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\""; };
    const auto list = [&](std::vector<int> ks) {
      std::string out = "[";
      for (std::size_t k = 0; k < ks.size(); ++k) out += (k ? "," : "") + id(ks[k]);
      return out + "]";
    };
    std::vector<int> all_down, all_up, most_down, most_up;
    for (int k = 39; k >= 0; --k) {
      all_down.push_back(k);
      // most_down omits 5 and 39, leaving 38 of the forty ids.
      if (k != 5 && k != 39) most_down.push_back(k);
    }
    // The reversed copies give the same sets in ascending order for the sorted form.
    all_up.assign(all_down.rbegin(), all_down.rend());
    most_up.assign(most_down.rbegin(), most_down.rend());
    // Fold a trains on `train` and validates on `few`; fold b trains on `few` and validates on
    // `most`. The unsorted document uses descending lists with few {39,5} and train {10,2}, and
    // the sorted one uses their ascending forms.
    const auto doc = [&](const std::vector<int>& all, const std::vector<int>& most, const std::vector<int>& few,
                         const std::vector<int>& train) {
      return R"({"id":"forty","sample_ids":)" + list(all) + R"(,"folds":[{"fold_id":"a","train_sample_ids":)" +
             list(train) + R"(,"validation_sample_ids":)" + list(few) +
             R"(},{"fold_id":"b","train_sample_ids":)" + list(few) + R"(,"validation_sample_ids":)" + list(most) +
             "}]}";
    };
    cases.push_back({"few and most of forty samples", doc(all_down, most_down, {39, 5}, {10, 2}),
                     doc(all_up, most_up, {5, 39}, {2, 10})});
  }
  for (const Case& c : cases) {
    // The shortcut's bytes from the unsorted record must equal the generic-value bytes of the
    // hand-sorted record, and its digest must equal the hex SHA-256 of those bytes.
    auto fs = read_or_die<nd::FoldSet>(c.unsorted);
    std::string want = fold_set_by_generic_value(c.sorted);
    CHECK_EQ(error_of(nd::fold_set_canonical_json(fs)), "(ok) " + want, c.what);
    CHECK_EQ(error_of(nd::fold_set_fingerprint(fs)), "(ok) " + nd::sha256_hex(want), std::string(c.what) + " digest");
  }
}

void test_relations_match_generic_value() {
  // Rows are given as o2, o1, o10, and o10 is written as a positional array. Canonical order is
  // byte order o1, o10, o2, because '1' sorts below '2'.
  const std::string unsorted =
      R"({"rows":[)"
      R"({"observation_id":"o2","sample_id":"s1","augmented":true,"origin_id":"o1","tags":["z","a"],)"
      R"("augmentation":{"transform_id":"flip \"h\"","metadata":{"b":[],"a":-0.0}},"metadata":{"k":{"y":1,"x":2}}},)"
      R"({"observation_id":"o1","sample_id":"s1","source_id":"nir","group_id":"g"},)"
      R"(["o10","s2",null,"t",null,null,"r1",false,true,{},[],{"transform_id":"x","params_fingerprint":null}]]})";
  const std::string sorted =
      R"({"rows":[)"
      R"({"observation_id":"o1","sample_id":"s1","source_id":"nir","group_id":"g"},)"
      R"(["o10","s2",null,"t",null,null,"r1",false,true,{},[],{"transform_id":"x","params_fingerprint":null}],)"
      R"({"observation_id":"o2","sample_id":"s1","augmented":true,"origin_id":"o1","tags":["z","a"],)"
      R"("augmentation":{"transform_id":"flip \"h\"","metadata":{"b":[],"a":-0.0}},"metadata":{"k":{"y":1,"x":2}}}]})";
  auto table = read_or_die<nd::SampleRelationTable>(unsorted);
  // The row o10 is not augmented but carries augmentation metadata: invalid.
  CHECK_EQ(error_of(nd::sample_relation_canonical_json(table)),
           std::string("data contract validation failed: non-augmented observation `o10` declares augmentation "
                       "metadata"),
           "invalid row refused");

  // Cuts the trailing augmentation object out of the positional row o10. That exact text appears
  // once in both the unsorted and the sorted document, so one lambda makes both valid.
  auto fix = [](std::string s) {
    std::string bad = R"(,{"transform_id":"x","params_fingerprint":null}])";
    s.replace(s.find(bad), bad.size(), "]");
    return s;
  };
  table = read_or_die<nd::SampleRelationTable>(fix(unsorted));
  // The expected bytes come from the corrected, hand-sorted text through the generic round trip.
  std::string want = relations_by_generic_value(fix(sorted));
  CHECK_EQ(error_of(nd::sample_relation_canonical_json(table)), "(ok) " + want, "relation canonical bytes");
  // Every row lists all ten core members, with null, false and {} filled in, and tags and
  // augmentation follow only when present. Keys inside metadata are sorted ("x" before "y", "a"
  // before "b"), but the tags list keeps its order ["z","a"], and -0.0 is written as read.
  const std::string literal =
      R"({"rows":[{"observation_id":"o1","sample_id":"s1","source_id":"nir","target_id":null,"group_id":"g",)"
      R"("origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{}},)"
      R"({"observation_id":"o10","sample_id":"s2","source_id":null,"target_id":"t","group_id":null,"origin_id":null,)"
      R"("repetition_id":"r1","augmented":false,"excluded":true,"metadata":{}},)"
      R"({"observation_id":"o2","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,"origin_id":"o1",)"
      R"("repetition_id":null,"augmented":true,"excluded":false,"metadata":{"k":{"x":2,"y":1}},"tags":["z","a"],)"
      R"("augmentation":{"transform_id":"flip \"h\"","metadata":{"a":-0.0,"b":[]}}}]})";
  // Pinning the generic path to a literal keeps the two paths from drifting together unnoticed.
  CHECK_EQ(want, literal, "generic-value path gives the documented row form");
  CHECK_EQ(error_of(nd::sample_relation_fingerprint(table)), "(ok) " + nd::sha256_hex(want), "relation digest");
}

// Big enough that the digest is fed in many chunks; the streamed digest must
// equal the digest of the whole text.
void test_streamed_digest_of_large_records() {
  // All three lists are built with k descending from 4999, so canonicalization has to reorder
  // every one of them.
  std::string rows = R"({"rows":[)";
  std::string samples;
  std::string folds;
  const int n = 5000;
  for (int k = n - 1; k >= 0; --k) {
    std::string s = "s" + std::to_string(k);
    // Only the first item, k = 4999, is written without a leading comma.
    if (k != n - 1) {
      rows += ',';
      samples += ',';
      folds += ',';
    }
    // Each row carries non-ASCII text, an escaped newline and one of seven tags, so long runs of
    // escaped and multibyte output reach the digest.
    rows += R"({"observation_id":"o)" + std::to_string(k) + R"(","sample_id":")" + s +
            R"(","metadata":{"i":)" + std::to_string(k) + R"(,"text":"é\n"},"tags":["t)" + std::to_string(k % 7) +
            R"("]})";
    samples += '"' + s + '"';
    folds += R"({"fold_id":"f)" + std::to_string(k) + R"(","train_sample_ids":[],"validation_sample_ids":[")" + s +
             R"("],"metadata":{"k":)" + std::to_string(k) + "}}";
  }
  rows += "]}";
  auto table = read_or_die<nd::SampleRelationTable>(rows);
  auto text = nd::sample_relation_canonical_json(table);
  // The bound 20 * 16 * 1024 = 327,680 bytes confirms that the canonical text really is large.
  CHECK(text.ok() && text.value().size() > 20 * 16 * 1024);
  // The comparison runs only when the text was built, so value() is never taken from a failed
  // result.
  if (text.ok()) CHECK_EQ(error_of(nd::sample_relation_fingerprint(table)), "(ok) " + nd::sha256_hex(text.value()), "large table");

  auto fs = read_or_die<nd::FoldSet>(R"({"id":"big","sample_ids":[)" + samples + R"(],"folds":[)" + folds + "]}");
  auto fs_text = nd::fold_set_canonical_json(fs);
  // 10 * 16 * 1024 = 163,840 bytes is the lower bound for the fold set text.
  CHECK(fs_text.ok() && fs_text.value().size() > 10 * 16 * 1024);
  if (fs_text.ok()) CHECK_EQ(error_of(nd::fold_set_fingerprint(fs)), "(ok) " + nd::sha256_hex(fs_text.value()), "large fold set");
}

void test_caller_record_untouched() {
  auto fs = read_or_die<nd::FoldSet>(
      R"({"id":"fs","sample_ids":["b","a"],"folds":[{"fold_id":"f2","train_sample_ids":["a"],"validation_sample_ids":["b"]},)"
      R"({"fold_id":"f1","train_sample_ids":["b"],"validation_sample_ids":["a"]}]})");
  // The record is written before and after, which shows that canonicalization sorts a copy and
  // leaves the caller's lists as they were.
  const std::string before = json::write_document(fs);
  CHECK(nd::fold_set_fingerprint(fs).ok());
  CHECK(nd::fold_set_canonical_json(fs).ok());
  CHECK_EQ(json::write_document(fs), before, "fold set unchanged");

  auto table = read_or_die<nd::SampleRelationTable>(
      R"({"rows":[{"observation_id":"o3","sample_id":"c"},{"observation_id":"o1","sample_id":"a"},{"observation_id":"o2","sample_id":"b"}]})");
  const std::string table_before = json::write_document(table);
  CHECK(nd::sample_relation_fingerprint(table).ok());
  CHECK_EQ(json::write_document(table), table_before, "table unchanged");

  // The remainder of a minimal source object after its id. It is reused for sources "v" and "a",
  // which are given in reverse order.
  const std::string source_tail =
      R"(","name":"N","type_id":"t","modality":"m","native_representation":{"id":"r","type_id":"t","rank":1,)"
      R"("axes":[{"name":"sample","kind":"sample"}],"container":"c","dtype":null},"sample_key":"k",)"
      R"("granularity":"per_sample"})";
  // sample_ids, sources and groups are all out of canonical order.
  auto schema = read_or_die<nd::DatasetSchema>(
      R"({"dataset_id":"d","sample_ids":["s2","s1"],"sources":[{"id":"v)" + source_tail + R"(,{"id":"a)" +
      source_tail + R"(],"groups":[{"id":"g2","kind":"batch","column":"b"},{"id":"g1","kind":"batch","column":"b"}]})");
  const std::string schema_before = json::write_document(schema);
  auto fp = nd::schema_fingerprint(schema);
  // A 64-character result is the hex form of a 32-byte SHA-256 digest.
  CHECK_MSG(fp.ok() && fp.value().size() == 64, "schema fingerprint: " + error_of(fp));
  auto canonical = nd::schema_canonical_json(schema);
  // The canonical text has sample_ids sorted, while the check below confirms that the record
  // itself keeps ["s2","s1"].
  CHECK(canonical.ok() && canonical.value().find(R"("sample_ids":["s1","s2"])") != std::string::npos);
  CHECK_EQ(json::write_document(schema), schema_before, "schema unchanged");
}

// A schema read from text is written straight for its fingerprint; the
// bytes must be those of the copy, sort and generic-value round trip, for
// values of every kind the reader gives: numbers at the edges of their
// notations, escaped and non-ASCII texts, nested free-form values, optional
// members present and absent, lists out of order with shared prefixes.
void test_read_schema_matches_generic_value() {
  // A rank-2 representation whose regular-grid coordinate starts at -0.0 with step 1e-7.
  const std::string rep =
      R"({"id":"r","type_id":"t","rank":2,"axes":[{"name":"sample","kind":"sample"},)"
      R"({"name":"w","kind":"wavelength","unit":"nm","size":3,"coordinate":{"dtype":"numeric","ordered":true,)"
      R"("values":{"kind":"regular_grid","start":-0.0,"step":1e-7}}}],"container":"c","dtype":"float64"})";
  // Builds a source whose name holds an escaped quote and an escaped non-ASCII letter. `extra`
  // appends optional members such as tags or schema.
  auto source = [&](const std::string& id, const std::string& extra) {
    return R"({"id":")" + id + R"(","name":"N \"q\" \u00e9","type_id":"t","modality":"m","native_representation":)" +
           rep + R"(,"sample_key":"k","granularity":"per_sample")" + extra + "}";
  };
  // Includes numbers at the edges of their notations (1e300, 1.5e-7, -0.0, the int64 minimum, the
  // uint64 maximum, 0.1, 1E+2). It also has keys holding an escaped NUL, a surrogate pair, and an
  // empty key.
  const std::string free_form =
      R"({"z":[1e300,1.5e-7,-0.0,123456789012345678,-9223372036854775808,18446744073709551615,0.1],)"
      R"("a\u0000b":{"\ud83d\ude00":"\u001f\t","":null,"b":[true,false,{}]},"e":1E+2})";
  struct Case {
    const char* what;
    std::string text;
  };
  // The second case uses ids with shared prefixes ("s1", "s10", "s1a", "src", "src1", "src10") and
  // a dataset id with surrounding spaces. The third gives the targets and metadata maps out of key
  // order, plus a metadata schema.
  const std::vector<Case> cases = {
      {"bare", R"({"dataset_id":"d","sample_ids":["s"],"sources":[]})"},
      {"lists out of order",
       R"({"dataset_id":" d ","sample_ids":["s10","s1","s2","s1a"],"sources":[)" + source("src10", "") + "," +
           source("src1", R"(,"tags":)" + free_form) + "," + source("src", R"(,"schema":)" + free_form) +
           R"(],"groups":[{"id":"g2","kind":"batch","column":"b"},{"id":"g10","kind":"subject","column":"c",)"
           R"("source_id":"src1","strict":true},{"id":"g1","kind":"batch","column":"b"}],)"
           R"("folds":[{"id":"f\u00e9","group_id":"g2"},{"id":"f 1","split_column":"x","metadata":)" +
           free_form + R"(},{"id":"f","group_id":"g1"}]})"},
      {"targets, metadata and their schema",
       R"({"dataset_id":"d","sample_ids":["b","a"],"sources":[)" + source("v", "") + R"(],"targets":{"y":)" + rep +
           R"(,"x":)" + rep + R"(},"metadata":{"m2":)" + rep + R"(,"m1":)" + rep +
           R"(},"metadata_schema":{"fields":{"site":{"kind":"categorical","required":true,)"
           R"("allowed_values":["north","south"]},"d":{"kind":"date","description":"day"}}}})"},
  };
  for (const Case& c : cases) {
    auto schema = read_or_die<nd::DatasetSchema>(c.text);
    // A fixture that fails validation is reported, but the comparison still runs.
    auto valid = schema.validate();
    CHECK_MSG(valid.ok(), std::string(c.what) + ": test schema must be valid: " + (valid.ok() ? "" : valid.error().message()));
    // Comparing through error_of makes the read path match the general path byte for byte, and
    // also in its error text if either fails.
    CHECK_EQ(error_of(nd::schema_canonical_json_of_read(schema)), error_of(nd::schema_canonical_json(schema)), c.what);
    CHECK_EQ(error_of(nd::schema_fingerprint_of_read(schema)), error_of(nd::schema_fingerprint(schema)),
             std::string(c.what) + " digest");
  }

  // Large enough that the digest is fed in many pieces along the way.
  std::string samples, sources;
  // 3000 samples and sources, generated in descending order.
  for (int k = 2999; k >= 0; --k) {
    samples += std::string(k == 2999 ? "" : ",") + "\"s" + std::to_string(k) + "\"";
    sources += std::string(k == 2999 ? "" : ",") + source("src" + std::to_string(k), "");
  }
  auto big = read_or_die<nd::DatasetSchema>(R"({"dataset_id":"d","sample_ids":[)" + samples + R"(],"sources":[)" +
                                            sources + "]}");
  auto text = nd::schema_canonical_json(big);
  CHECK(text.ok() && text.value().size() > 20 * 16 * 1024);
  // The read path's digest is compared against the digest of the general path's whole canonical
  // text.
  if (text.ok()) CHECK_EQ(error_of(nd::schema_fingerprint_of_read(big)), "(ok) " + nd::sha256_hex(text.value()), "large schema");
}

// A plan read from text is written straight for its fingerprint; the digest
// must be that of the generic-value round trip, for steps of every kind and
// form, free-form metadata with values at the edges of their notations,
// and issues.
void test_read_plan_matches_generic_value() {
  // Compared with the schema's free-form value, this adds "-0", a repeated key "b", and a member
  // named "output".
  const std::string free_form =
      R"({"z":[1e300,1.5e-7,-0.0,-0,123456789012345678,-9223372036854775808,18446744073709551615,0.1,1E+2],)"
      R"("a\u0000b":{"\ud83d\ude00":"\u001f\t \u00e9","":null,"b":[true,false,{}]},"b":1,"b":2,"output":"m"})";
  // The first plan is a single materialize step. The second has a materialize step with a null
  // input and free-form metadata, an adapt step scoped to fold_train that requires a user choice,
  // a join step, and two issues: one with unordered choices and one with an empty message.
  const std::vector<std::string> plans = {
      R"({"id":"p","steps":[{"kind":"materialize","source_id":"s","output_representation":"r","fit_scope":"stateless"}],)"
      R"("output_representation":"r"})",
      R"({"id":"p \"q\"","steps":[{"kind":"materialize","source_id":"s","input_representation":null,)"
      R"("output_representation":"a","fit_scope":"stateless","metadata":)" + free_form + R"(},)"
      R"({"kind":"adapt","adapter_id":"ad\u00e9","input_representation":"a","output_representation":"r",)"
      R"("fit_scope":"fold_train","requires_user_choice":true,"metadata":{"input":"m","output":"x"}},)"
      R"({"kind":"join","output_representation":"r","fit_scope":"stateless","metadata":{"inputs":["x"]}}],)"
      R"("output_representation":"r",)"
      R"("issues":[{"code":"ambiguous_path","message":"m","choices":["b","a"]},{"code":"c","message":""}]})",
  };
  for (const std::string& text : plans) {
    auto plan = read_or_die<nd::DataPlan>(text);
    const nd::Status valid = plan.validate();
    CHECK_MSG(valid.ok(), "test plan must be valid: " + (valid.ok() ? std::string() : valid.error().message()));
    // The plan text itself labels any mismatch.
    CHECK_EQ(error_of(nd::data_plan_fingerprint_of_read(plan)), error_of(nd::data_plan_fingerprint(plan)), text);
  }
}

}  // namespace

int main() {
  test_worked_fold_set_example();
  test_fold_set_matches_generic_value();
  test_relations_match_generic_value();
  test_streamed_digest_of_large_records();
  test_caller_record_untouched();
  test_read_schema_matches_generic_value();
  test_read_plan_matches_generic_value();
  // The exit status is whatever test_summary returns after all seven tests have run.
  return test_summary();
}
