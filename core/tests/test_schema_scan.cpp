// The first pass over dataset schema documents may only ever say "valid"
// where the exact reader and the schema rules agree; everywhere else the
// exact reader runs. Valid schemas of several shapes are broken at every
// place (each byte cut off, dropped or replaced, snippets inserted between
// any two bytes), and random small schemas break the schema rules; a "valid"
// from the pass must be the exact verdict too, and the exported check must
// give the exact verdict and message whichever way it went. The valid shapes
// below and the valid random schemas must also be read by the pass, or it
// buys nothing.
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/schema_scan.hpp"
#include "mutations.hpp"
#include "nomvik_data/api.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;

namespace {

std::string exact(std::string_view text) {
  const nd::Result<nd::DatasetSchema> schema = nd::json::read_document<nd::DatasetSchema>(text);
  if (!schema.ok()) return schema.error().message();
  const nd::Status s = schema.value().validate();
  return s.ok() ? "ok" : s.error().message();
}

// Returns whether the pass found the text valid.
bool judge(const std::string& text, const std::string& exact_verdict, const std::string& what) {
  const std::string shown = text.size() > 400 ? text.substr(0, 400) + "..." : text;
  const bool fast = nd::dataset_schema_surely_valid(text);
  if (fast) CHECK_EQ(exact_verdict, std::string("ok"), what + " judged valid by the first pass: " + shown);
  // Where it knows the schema valid, its fingerprint is the exact one, read
  // on one thread or with the sources' list handed over past the middle.
  for (const std::size_t two_threads_from : {text.size() + 1, std::size_t{0}}) {
    const std::optional<std::string> digest = nd::dataset_schema_fingerprint_if_valid(text, two_threads_from);
    if (!digest) continue;
    CHECK_MSG(fast, what + ": a fingerprint without the pass: " + shown);
    const nd::Result<nd::DatasetSchema> schema = nd::json::read_document<nd::DatasetSchema>(text);
    const nd::Result<std::string> expected = nd::schema_fingerprint_of_read(schema.value());
    CHECK_EQ(*digest, expected.ok() ? expected.value() : expected.error().message(), what + ": " + shown);
  }
  const nd::Status api = nd::api::validate_dataset_schema_json(text);
  CHECK_EQ(api.ok() ? std::string("ok") : api.error().message(), exact_verdict, what + ": " + shown);
  return fast;
}

// Valid schemas in the shapes the pass reads: compact and spaced, every
// record and member, nulls for optional members, members in unusual orders
// (coordinate values before their dtype and kind), free-form members with
// nesting, numbers of all forms the pass takes, non-ASCII text.
const std::vector<std::string> kValid = {
    R"({"dataset_id":"d","sample_ids":["s1"],"sources":[]})",
    R"( { "dataset_id" : "a b" , "sample_ids" : [ "s1" , "s2" ] ,)"
    "\n\t\r"
    R"( "sources" : [ { "id" : "nir" , "name" : "NIR" , "type_id" : "dense" , "modality" : "" , "sample_key" : "sid" ,)"
    R"( "granularity" : "per_sample" , "native_representation" : { "id" : "r" , "type_id" : "dense" , "rank" : 2 ,)"
    R"( "axes" : [ { "name" : "s" , "kind" : "sample" } , { "name" : "wl" , "kind" : "wavelength" , "size" : 3 ,)"
    R"( "unit" : "nm" , "coordinate" : { "dtype" : "numeric" , "ordered" : true , "values" : { "kind" : "explicit" ,)"
    R"( "values" : [ 1000 , 1500.5 , 2000 ] } } } ] , "container" : "ndarray" , "dtype" : "float32" } } ] } )",
    R"({"dataset_id":"d","sample_ids":["s1","s2","s3"],"sources":[{"id":"a","name":"Ménard ☃","type_id":"t",)"
    R"("modality":"m","native_representation":{"id":"r","type_id":"t","rank":3,"axes":[{"name":"s","kind":"sample",)"
    R"("unit":null,"size":null,"variable":true,"coordinate":null},{"name":"c","kind":"channel","size":2,"variable":false,)"
    R"("coordinate":{"values":{"values":["x"," "],"kind":"explicit"},"dtype":"categorical"}},{"name":"t","kind":"time",)"
    R"("size":2,"coordinate":{"ordered":true,"values":{"kind":"explicit","values":["2024-02-29T23:59:59Z",)"
    R"("2000-02-29T00:00:00Z"]},"dtype":"datetime"}}],"container":"frame","dtype":null,"sparse":true,"ragged":false,)"
    R"("signal_type":"absorbance"},"sample_key":"k","granularity":"per_group","schema":{"f":[1,-2.5,0,{"x":null}],)"
    R"("f":true,"":{}},"tags":{"deep":[[[{"a":[[]]}]]]},"shape_contract":{"rank":3,"axis_sizes":{"c":{"exact":2,)"
    R"("min":1,"max":2},"s":{"min":5},"t":{"max":9}},"allow_ragged":false}},{"id":"b","name":"b","type_id":"t",)"
    R"("modality":"m","native_representation":{"id":"r2","type_id":"t","axes":[{"name":"g","kind":"node","size":4,)"
    R"("coordinate":{"dtype":"numeric","ordered":true,"values":{"step":-0.5,"kind":"regular_grid","start":400}}}],)"
    R"("container":"graph_batch","ragged":true},"sample_key":"k","granularity":"per_sample_set",)"
    R"("shape_contract":{"allow_ragged":true,"axis_sizes":{"g":{"exact":4}}}}],)"
    R"("targets":{"y":{"id":"ry","type_id":"t","rank":1,"axes":[{"name":"s","kind":"sample"}],"container":"c"},)"
    R"("x":{"id":"ry","type_id":"t","rank":null,"ragged":true,"axes":[],"container":"graph_batch"}},)"
    R"("metadata":{"m d":{"id":"rm","type_id":"t","rank":1,"axes":[{"name":"s","kind":"sample"}],"container":"c"}},)"
    R"("metadata_schema":{"fields":{"site":{"kind":"categorical","allowed_values":["a",1,null,{"k":[]}],)"
    R"("required":true,"unit":null,"description":"where"},"temp":{"kind":"number","unit":"K","allowed_values":[]}}},)"
    R"("groups":[{"id":"g1","kind":"subject","column":"subj","source_id":"b","strict":true,"metadata":{"k":1}},)"
    R"({"id":"g2","kind":"batch","column":"c","source_id":null,"metadata":{}}],)"
    R"("folds":[{"id":"f 1","group_id":"g2"},{"id":"f2","split_column":"split","group_id":null,"metadata":{"a":[]}},)"
    R"({"id":"f3","group_id":"g1","split_column":"s"}]})",
    R"({"folds":[{"id":"f","group_id":"g"}],"groups":[{"kind":"custom","id":"g","column":"c","source_id":"z"}],)"
    R"("metadata_schema":null,"sources":[{"granularity":"per_target","sample_key":"k","native_representation":)"
    R"({"container":"c","axes":[{"kind":"sample","name":"s"},{"kind":"feature","name":"n","size":3,"coordinate":)"
    R"({"dtype":"numeric","ordered":true,"values":{"kind":"explicit","values":[3,-1.25,-7]}}}],"rank":2,"type_id":"t",)"
    R"("id":"r"},"modality":"m","type_id":"t","name":"n","id":"z"}],"sample_ids":["s"],"dataset_id":"d"})",
    // Records in declaration order, so that the fingerprint is written from
    // the pass, with the lists and maps out of order (nested maps too),
    // fractions and integers in free values and coordinates, and members
    // given with the value that the canonical text leaves out.
    R"({"dataset_id":"d","sample_ids":["s2","s10","s1"],"sources":[{"id":"b","name":"B","type_id":"t",)"
    R"("modality":"m","native_representation":{"id":"r","type_id":"t","rank":2,"axes":[{"name":"s","kind":"sample","variable":true},)"
    R"({"name":"wl","kind":"wavelength","unit":"nm","size":3,"coordinate":{"dtype":"numeric","ordered":true,)"
    R"("values":{"kind":"explicit","values":[1000,1500.50,2000.0]}}}],"container":"ndarray","dtype":"float32",)"
    R"("sparse":false,"ragged":false,"signal_type":"absorbance"},"sample_key":"sid","granularity":"per_sample",)"
    R"("schema":{"z":[1,-2.50,0.0,-0.5,0.125,{"y":null,"b":{"d":1,"c":true}}],"a":"x","":[]},"tags":{},)"
    R"("shape_contract":{"rank":2,"axis_sizes":{"wl":{"exact":3},"s":{"min":1,"max":9}},"allow_ragged":false}},)"
    R"({"id":"a","name":"A","type_id":"t","modality":"m","native_representation":{"id":"r2","type_id":"t","rank":1,)"
    R"("axes":[{"name":"g","kind":"sample","unit":null,"size":4,"variable":false,"coordinate":{"dtype":"numeric",)"
    R"("ordered":true,"values":{"kind":"regular_grid","start":400,"step":-0.5}}}],"container":"c","signal_type":null},)"
    R"("sample_key":"k","granularity":"per_sample","schema":{},"shape_contract":{"rank":1,"axis_sizes":{}}},)"
    R"({"id":"a10","name":"C","type_id":"t","modality":"m","native_representation":{"id":"r3","type_id":"t",)"
    R"("axes":[{"name":"t","kind":"time","size":2,"coordinate":{"dtype":"datetime","values":{"kind":"explicit",)"
    R"("values":["2024-01-02T00:00:00Z","2024-01-01T00:00:00Z"]}}},{"name":"k","kind":"sample","coordinate":null}],)"
    R"("container":"graph_batch","ragged":true},"sample_key":"k","granularity":"per_sample","shape_contract":null}],)"
    R"("targets":{"y":{"id":"ry","type_id":"t","rank":1,"axes":[{"name":"s","kind":"sample"}],"container":"c"},)"
    R"("x":{"id":"rx","type_id":"t","rank":1,"axes":[{"name":"s","kind":"sample"}],"container":"c"}},)"
    R"("metadata_schema":{"fields":{"temp":{"kind":"number","required":false,"unit":"K","allowed_values":[],)"
    R"("description":null},"site":{"kind":"categorical","allowed_values":["b",2.50,{"z":1,"a":2}],"description":"w"}}},)"
    R"("groups":[{"id":"g2","kind":"batch","column":"c","source_id":null,"metadata":{}},{"id":"g1","kind":"subject",)"
    R"("column":"subj","source_id":"b","strict":true,"metadata":{"k":1.0,"j":-0.0}}],"folds":[{"id":"f3",)"
    R"("group_id":"g1","split_column":null},{"id":"f1","split_column":"s","metadata":{"b":[],"a":{}}},)"
    R"({"id":"f2","group_id":"g2","metadata":{}}]})",
    R"({"dataset_id":"d","sample_ids":["s"],"sources":[],"metadata":{},"groups":[],"folds":[]})",
};

// The bases whose records all list their members in declaration order: the
// pass writes their fingerprint itself.
constexpr bool kWrittenByThePass[] = {true, false, false, false, true, true};

// Schema pieces spliced in beside the common snippets: members repeated,
// unknown or null, and values that break a rule.
std::vector<std::string> snippets() {
  std::vector<std::string> all = test_support::kCommonSnippets;
  for (const char* s : {"\"id\":\"x\",", "\"extra\":1,", "\"kind\":\"sample\",", "\"size\":3,", "\"rank\":null,",
                        "\"variable\":true,", "\"unit\":\" \",", "\"name\":\"\",", "\"ordered\":true,", "\"s1\",",
                        "{\"name\":\"q\",\"kind\":\"sample\"},", "\"metadata\":{\" \":1},", " \\u00e9", "1.5", "\"\"",
                        "\"graph_batch\"", "\"2024-02-30T00:00:00Z\",", "1e3", "\u00a0", "{\"sample\":null}"})
    all.emplace_back(s);
  return all;
}

// Small random schemas with small pools of names, so that repeats, dangling
// references, sizes that disagree and unordered coordinates are common.
std::string random_schema(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto one_of = [&](std::initializer_list<const char*> xs) { return std::string(xs.begin()[pick(static_cast<int>(xs.size()))]); };
  std::string t = "{\"dataset_id\":" + one_of({"\"d\"", "\"d\"", "\" \""}) + ",\"sample_ids\":[";
  const int samples = pick(4);
  for (int k = 0; k < samples; ++k) t += (k ? ",\"s" : "\"s") + std::to_string(pick(6)) + "\"";
  t += "],\"sources\":[";
  const int sources = pick(3);
  // Half of the schemas give every record's members in declaration order,
  // which the fingerprint writes from the pass.
  const bool declared = pick(2);
  for (int k = 0; k < sources; ++k) {
    if (k) t += ",";
    t += "{\"id\":\"src" + std::to_string(pick(3)) + "\",\"name\":" + one_of({"\"n\"", "\"n\"", "\"\""}) +
         ",\"type_id\":\"t\",\"modality\":\"m\",";
    if (!declared) t += "\"sample_key\":\"k\",\"granularity\":\"per_sample\",";
    t += "\"native_representation\":{\"id\":\"r\",\"type_id\":\"t\"";
    const std::string container = one_of({"\"c\"", "\"c\"", "\"graph_batch\"", "\" \""});
    if (!declared) t += ",\"container\":" + container;
    const int axes = pick(3);
    if (pick(6)) t += ",\"rank\":" + std::to_string(pick(4) ? axes : pick(3));
    const bool ragged = pick(4) == 0;
    if (ragged && !declared) t += ",\"ragged\":true";
    t += ",\"axes\":[";
    for (int a = 0; a < axes; ++a) {
      if (a) t += ",";
      const int size = pick(4);
      t += "{\"name\":\"" + one_of({"s", "w", "w", " "}) + "\",\"kind\":" + one_of({"\"sample\"", "\"sample\"", "\"feature\""});
      const std::string unit = pick(6) == 0 ? ",\"unit\":" + one_of({"\"nm\"", "\"\""}) : "";
      if (declared) t += unit;
      if (pick(2)) t += ",\"size\":" + std::to_string(size);
      if (pick(5) == 0) t += ",\"variable\":true";
      if (!declared) t += unit;
      if (pick(2)) {
        const std::string dtype = one_of({"numeric", "categorical", "datetime"});
        t += ",\"coordinate\":{\"dtype\":\"" + dtype + "\",\"ordered\":" + one_of({"true", "false"}) + ",\"values\":";
        if (pick(4) == 0) {
          t += "{\"kind\":\"regular_grid\",\"start\":" + one_of({"1", "-2.5"}) + ",\"step\":" + one_of({"0.5", "0", "-1"}) + "}";
        } else {
          t += "{\"kind\":\"explicit\",\"values\":[";
          const int n = pick(4);
          for (int v = 0; v < n; ++v) {
            if (v) t += ",";
            if (dtype == "numeric") t += pick(8) ? std::to_string(pick(4)) : "\"1\"";
            else if (dtype == "categorical") t += pick(8) ? "\"c" + std::to_string(pick(4)) + "\"" : "\"\"";
            else t += "\"2024-01-0" + std::to_string(1 + pick(3)) + "T00:00:00Z\"";
          }
          t += "]}";
        }
        t += "}";
      }
      t += "}";
    }
    t += "]";
    if (declared) t += ",\"container\":" + container + (ragged ? ",\"ragged\":true" : "");
    t += "}";
    if (declared) t += ",\"sample_key\":\"k\",\"granularity\":\"per_sample\"";
    if (pick(2)) {
      t += ",\"shape_contract\":{";
      bool any = false;
      if (pick(2)) t += "\"rank\":" + std::to_string(pick(3)), any = true;
      if (pick(2)) {
        t += std::string(any ? "," : "") + "\"axis_sizes\":{\"" + one_of({"w", "s", "v", ""}) + "\":{";
        const std::vector<std::string> bounds = {"\"exact\":" + std::to_string(pick(4)),
                                                 "\"min\":" + std::to_string(pick(4)),
                                                 "\"max\":" + std::to_string(pick(4))};
        bool first = true;
        for (const std::string& b : bounds)
          if (pick(2)) t += (first ? "" : ",") + b, first = false;
        t += "}}";
        any = true;
      }
      if (pick(3) == 0) t += std::string(any ? "," : "") + "\"allow_ragged\":true";
      t += "}";
    }
    t += "}";
  }
  t += "],\"groups\":[";
  const int groups = pick(3);
  for (int k = 0; k < groups; ++k)
    t += std::string(k ? "," : "") + "{\"id\":\"g" + std::to_string(pick(2)) + "\",\"kind\":\"subject\",\"column\":" +
         one_of({"\"c\"", "\"c\"", "\" \""}) + (pick(2) ? ",\"source_id\":\"src" + std::to_string(pick(3)) + "\"" : "") +
         (pick(4) ? "" : ",\"metadata\":{\"\":1}") + "}";
  t += "],\"folds\":[";
  const int folds = pick(3);
  for (int k = 0; k < folds; ++k)
    t += std::string(k ? "," : "") + "{\"id\":\"" + one_of({"f1", "f2", " "}) + "\"" +
         (pick(3) ? ",\"group_id\":\"g" + std::to_string(pick(2)) + "\"" : "") +
         (pick(3) == 0 ? ",\"split_column\":" + one_of({"\"s\"", "\"\""}) : "") + "}";
  return t + "]}";
}

}  // namespace

int main() {
  const std::vector<std::string> kSnippets = snippets();
  for (std::size_t b = 0; b < kValid.size(); ++b) {
    const std::string& base = kValid[b];
    const std::string where = "schema " + std::to_string(b);
    CHECK_EQ(exact(base), std::string("ok"), where);
    CHECK_MSG(judge(base, "ok", where), where + " is not read by the first pass");
    CHECK_MSG(!kWrittenByThePass[b] || nd::dataset_schema_fingerprint_if_valid(base).has_value(),
              where + ": its fingerprint is not written by the first pass");
    test_support::for_each_mutation(base, kSnippets, where,
                                    [](const std::string& text, const std::string& what) { judge(text, exact(text), what); });
  }

  std::mt19937 rng(2026121308);
  int valid = 0, fast = 0, written = 0;
  for (int n = 0; n < 30000; ++n) {
    const std::string text = random_schema(rng);
    const std::string verdict = exact(text);
    fast += judge(text, verdict, "random schema");
    valid += verdict == "ok";
    written += nd::dataset_schema_fingerprint_if_valid(text).has_value();
  }
  // The half given in declaration order has its fingerprint written by the pass.
  CHECK_MSG(written > valid / 4, "random schemas: " + std::to_string(written) + " fingerprints written by the pass");
  // Every valid one is in a shape the pass reads.
  CHECK_MSG(valid > 500 && fast == valid,
            "random schemas: " + std::to_string(valid) + " valid, " + std::to_string(fast) + " read by the pass");

  // Large arrays: many samples and sources, repeats far apart.
  for (int variant = 0; variant < 3; ++variant) {
    std::string text = "{\"dataset_id\":\"d\",\"sample_ids\":[";
    for (int k = 0; k < 3000; ++k) text += (k ? ",\"s" : "\"s") + std::to_string(variant == 1 && k == 2999 ? 7 : k) + "\"";
    text += "],\"sources\":[";
    for (int k = 0; k < 500; ++k)
      text += std::string(k ? "," : "") + "{\"id\":\"x" + std::to_string(variant == 2 && k == 499 ? 3 : k) +
              "\",\"name\":\"n\",\"type_id\":\"t\",\"modality\":\"m\","
              "\"native_representation\":{\"id\":\"r\",\"type_id\":\"t\",\"rank\":1,"
              "\"axes\":[{\"name\":\"s\",\"kind\":\"sample\"}],\"container\":\"c\"},"
              "\"sample_key\":\"k\",\"granularity\":\"per_sample\"}";
    text += "]}";
    const std::string verdict = exact(text);
    CHECK_EQ(std::string(verdict == "ok" ? "ok" : "fault"), std::string(variant == 0 ? "ok" : "fault"),
             "large schema " + std::to_string(variant));
    CHECK_MSG(judge(text, verdict, "large schema " + std::to_string(variant)) == (variant == 0),
              "large schema " + std::to_string(variant));
    // Its sources' list is handed over at an element past the middle.
    CHECK_MSG(nd::dataset_schema_fingerprint_if_valid(text, 0).has_value() == (variant == 0),
              "large schema " + std::to_string(variant) + " fingerprint in two parts");
  }

  // Canonical texts past a megabyte, and ones that outgrow the room first
  // made for them (the canonical writing spells out members a compact
  // document leaves out): from under a megabyte to over, and from over to
  // further over, in one part and in two.
  for (const int sources : {2600, 9000}) {
    std::string text = "{\"dataset_id\":\"d\",\"sample_ids\":[\"s\"],\"sources\":[";
    for (int k = 0; k < sources; ++k)
      text += std::string(k ? "," : "") + "{\"id\":\"x" + std::to_string((k * 7919) % sources) +
              "\",\"name\":\"n\",\"type_id\":\"t\",\"modality\":\"m\",\"native_representation\":{\"id\":\"r\","
              "\"type_id\":\"t\",\"rank\":1,\"axes\":[{\"name\":\"s\",\"kind\":\"sample\"}],\"container\":\"c\"},"
              "\"sample_key\":\"k\",\"granularity\":\"per_sample\"}";
    text += "]}";
    const std::string where = "schema of " + std::to_string(sources) + " sources";
    const nd::Result<nd::DatasetSchema> schema = nd::json::read_document<nd::DatasetSchema>(text);
    CHECK_MSG(schema.ok() && nd::schema_canonical_json_of_read(schema.value()).value().size() > text.size() * 5 / 4,
              where + ": its canonical text is not longer than the room first made for it");
    CHECK_MSG(judge(text, "ok", where), where + " is not read by the first pass");
    CHECK_MSG(nd::dataset_schema_fingerprint_if_valid(text, 0).has_value(), where + ": fingerprint in two parts");
  }

  // A thread's canonical buffers are kept from one call to its next: a
  // call must write from their start whatever an earlier one left there
  // (a larger text, a call that gave up half-way), and two threads must
  // each write into their own.
  const auto sources_schema = [](int sources, int from, bool repeat_last) {
    std::string text = "{\"dataset_id\":\"d" + std::to_string(from) + "\",\"sample_ids\":[\"s\"],\"sources\":[";
    for (int k = 0; k < sources; ++k)
      text += std::string(k ? "," : "") + "{\"id\":\"x" + std::to_string(repeat_last && k + 1 == sources ? from : from + k) +
              "\",\"name\":\"n\",\"type_id\":\"t\",\"modality\":\"m\",\"native_representation\":{\"id\":\"r\","
              "\"type_id\":\"t\",\"rank\":1,\"axes\":[{\"name\":\"s\",\"kind\":\"sample\"}],\"container\":\"c\"},"
              "\"sample_key\":\"k\",\"granularity\":\"per_sample\"}";
    return text + "]}";
  };
  const auto exact_fingerprint = [](const std::string& text) {
    return nd::schema_fingerprint_of_read(nd::json::read_document<nd::DatasetSchema>(text).value()).value();
  };
  const std::string large = sources_schema(3000, 0, false), small = sources_schema(3, 7, false),
                    middle = sources_schema(400, 5, false), failing = sources_schema(3000, 1, true);
  const std::string large_fp = exact_fingerprint(large), small_fp = exact_fingerprint(small),
                    middle_fp = exact_fingerprint(middle);
  struct KeptCase {
    const std::string* text;
    const std::string* expected;  // none: the pass must not vouch for it
    std::size_t two_threads_from;
  };
  const std::size_t one_part = std::size_t(-1);
  const std::vector<KeptCase> sequence = {
      {&large, &large_fp, 0},         {&small, &small_fp, one_part}, {&large, &large_fp, one_part},
      {&middle, &middle_fp, 0},       {&failing, nullptr, 0},        {&small, &small_fp, 0},
      {&failing, nullptr, one_part},  {&middle, &middle_fp, one_part}, {&large, &large_fp, 0},
  };
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    const KeptCase& c = sequence[k];
    const std::optional<std::string> digest = nd::dataset_schema_fingerprint_if_valid(*c.text, c.two_threads_from);
    const std::string where = "kept buffers, call " + std::to_string(k);
    if (!c.expected) {
      CHECK_MSG(!digest, where + ": a schema with a repeated source vouched for");
    } else {
      CHECK_MSG(digest.has_value(), where + ": not written by the pass");
      if (digest) CHECK_EQ(*digest, *c.expected, where);
    }
  }
  // Two threads at once, each alternating between a large text and a small
  // one, in two parts and in one: a buffer shared between them would mix
  // their texts.
  std::vector<std::string> mismatches[2];
  const auto caller = [&](int t) {
    const std::string& mine = t ? middle : large;
    const std::string& mine_fp = t ? middle_fp : large_fp;
    for (int k = 0; k < 40; ++k) {
      const bool big = k % 2 == 0;
      const std::optional<std::string> digest =
          nd::dataset_schema_fingerprint_if_valid(big ? mine : small, k % 4 < 2 ? 0 : one_part);
      if (digest != (big ? mine_fp : small_fp)) mismatches[t].push_back("call " + std::to_string(k));
    }
  };
  std::thread first(caller, 0), second(caller, 1);
  first.join();
  second.join();
  for (int t = 0; t < 2; ++t)
    CHECK_MSG(mismatches[t].empty(), "kept buffers, thread " + std::to_string(t) + ": wrong fingerprint at " +
                                         (mismatches[t].empty() ? std::string() : mismatches[t].front()));
  return test_summary();
}
