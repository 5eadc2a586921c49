// Coordinator relations, predict cohorts and envelopes where Python cannot
// reach them: effective unit ids and canonical texts of records built in
// C++, weights no JSON text can carry (NaN, infinities), the envelope builder
// called on documents the Python frame would have rejected earlier, and the
// written form of envelopes with every optional member.
//
#include "nomvik_data/predict_cohort.hpp"
#include "nomvik_data/predict_cohort_json.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/sha256.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// Reads a fixture as T. A fixture that does not read prints the error and the text and ends the
// process with status 2, so the run stops rather than checking against a broken document.
template <class T>
T read_or_die(const std::string& text) {
  auto r = json::read_document<T>(text);
  if (!r.ok()) {
    std::cerr << "cannot read test document: " << r.error().message() << "\n" << text << "\n";
    std::exit(2);
  }
  return std::move(r).value();
}

// Turns a status or result into one string ("ok", "ok: " plus the value, or the error message) so
// a single CHECK_EQ compares success and failure alike.
std::string outcome(const nd::Status& s) { return s.ok() ? "ok" : s.error().message(); }
std::string outcome(const nd::Result<std::string>& r) { return r.ok() ? "ok: " + r.value() : r.error().message(); }

// Every validation failure in these checks starts with this prefix.
const std::string kPrefix = "data contract validation failed: ";

// A relation with only its observation and sample ids set. The cases count on the other members'
// defaults, under which the unit is the observation, as the unit o1 note in the ordering check
// shows.
nd::CoordinatorRelation rel(const char* obs, const char* sample) {
  nd::CoordinatorRelation r;
  r.observation_id = nd::fixed_id<nd::ObservationId>(obs);
  r.sample_id = nd::fixed_id<nd::SampleId>(sample);
  return r;
}

// ---------------------------------------------------------------------------
// Effective unit ids

void test_effective_unit_ids() {
  using L = nd::CoordinatorEntityUnitLevel;
  struct Case {
    const char* name;
    L level;
    std::optional<std::string> unit_id;
    // Attaches source nir when true.
    bool with_source;
    std::optional<std::string> derived;
    std::string expected;
  };
  // Each level takes its id from a different member: observation gives o1, physical sample s1,
  // source sample the sample and source joined by "::", and combo the derived id. An explicit
  // unit_id overrides all of them. A blank id such as the bytes E2 80 83, a lone no-break space or
  // a C1 control is rejected, while a no-break space between other characters is kept.
  const Case cases[] = {
      {"observation", L::Observation, std::nullopt, true, std::nullopt, "ok: o1"},
      {"physical sample", L::PhysicalSample, std::nullopt, true, std::nullopt, "ok: s1"},
      {"source sample", L::SourceSample, std::nullopt, true, std::nullopt, "ok: s1::nir"},
      {"source sample without source", L::SourceSample, std::nullopt, false, std::nullopt,
       kPrefix + "source_sample relation requires source_id"},
      {"combo", L::Combo, std::nullopt, false, "pair-1", "ok: pair-1"},
      {"combo without derived id", L::Combo, std::nullopt, false, std::nullopt,
       kPrefix + "combo relation requires derived_unit_id"},
      {"explicit id wins over the source", L::SourceSample, "u 1", false, std::nullopt, "ok: u 1"},
      {"explicit id wins over the derived id", L::Combo, "u7", false, "pair-1", "ok: u7"},
      {"blank explicit id", L::Observation, "\xe2\x80\x83", false, std::nullopt,
       kPrefix + "relation `o1` has invalid unit_id"},
      {"C1 control in the derived id", L::Combo, std::nullopt, false, "a\xc2\x80", kPrefix +
       "relation `o1` has invalid derived_unit_id"},
      {"no-break space inside is fine", L::Combo, std::nullopt, false, "a\xc2\xa0" "b", "ok: a\xc2\xa0" "b"},
      {"U+00A0 is the first character past C1", L::Combo, std::nullopt, false, "\xc2\xa0", kPrefix +
       "relation `o1` has invalid derived_unit_id"},
  };
  for (const Case& c : cases) {
    // Every case starts from o1 and s1, so an ok result shows which member the id came from.
    nd::CoordinatorRelation r = rel("o1", "s1");
    r.unit_level = c.level;
    r.unit_id = c.unit_id;
    if (c.with_source) r.source_id = nd::fixed_id<nd::SourceId>("nir");
    r.derived_unit_id = c.derived;
    CHECK_EQ(outcome(r.effective_unit_id()), c.expected, c.name);
  }
}

// ---------------------------------------------------------------------------
// Weights no JSON text can carry

void test_non_finite_weights() {
  // NaN and both infinities are built here because JSON text has no way to write them.
  const double weights[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double w : weights) {
    nd::CoordinatorRelationSet set;
    set.records.push_back(rel("o1", "s1"));
    set.records[0].sample_influence_weight = w;
    // All three fail with the same message a negative weight gets.
    CHECK_EQ(outcome(set.validate()), kPrefix + "relation sample_influence_weight must be finite and positive",
             "non-finite weight " + json::format_double(w));
    // written as null, like an absent weight
    CHECK(json::write_document(set.records[0]).find("\"sample_influence_weight\":null") != std::string::npos);
  }
  nd::CoordinatorRelationSet set;
  set.records.push_back(rel("o1", "s1"));
  // Only non-finite and non-positive weights fail: the smallest subnormal and the largest double
  // both pass.
  set.records[0].sample_influence_weight = std::numeric_limits<double>::denorm_min();
  CHECK_EQ(outcome(set.validate()), "ok", "smallest subnormal weight");
  set.records[0].sample_influence_weight = std::numeric_limits<double>::max();
  CHECK_EQ(outcome(set.validate()), "ok", "largest weight");
}

// ---------------------------------------------------------------------------
// Relation sets: canonical text and fingerprint

void test_canonical_text_of_a_converted_row() {
  // A row read from JSON and converted writes every member of the canonical record, nulls and the
  // empty component list included, with effective_unit_id first.
  auto table = read_or_die<nd::SampleRelationTable>(R"({"rows":[{"observation_id":"o1","sample_id":"s1"}]})");
  auto set = nd::coordinator_relations_from_sample_table(table);
  CHECK(set.ok());
  if (!set.ok()) return;
  CHECK_EQ(outcome(set.value().canonical_json()),
           std::string("ok: ") +
               R"([{"effective_unit_id":"o1","unit_level":"observation","unit_id":null,"observation_id":"o1",)"
               R"("sample_id":"s1","source_id":null,"rep_id":null,"target_id":null,"group_id":null,)"
               R"("origin_sample_id":null,"derived_unit_id":null,"component_observation_ids":[],)"
               R"("sample_influence_weight":null,"quality_flag":null,"is_augmented":false}])",
           "canonical array of one converted row");
  auto canonical = set.value().canonical_json();
  // The fingerprint is the SHA-256 hex of exactly the canonical text.
  CHECK_EQ(outcome(set.value().fingerprint()), "ok: " + nd::sha256_hex(canonical.value()), "digest of the text");
}

void test_canonical_order_and_members() {
  using L = nd::CoordinatorEntityUnitLevel;
  nd::CoordinatorRelationSet set;
  set.records.push_back(rel("o1", "s2"));  // unit o1
  set.records.back().unit_level = L::PhysicalSample;  // unit s2
  set.records.push_back(rel("o2", "s1"));
  set.records.back().unit_level = L::SourceSample;
  set.records.back().source_id = nd::fixed_id<nd::SourceId>("nir");  // unit s1::nir
  // The third record carries excluded, tags, metadata and a weight, members that the converted
  // row's text did not show.
  set.records.push_back(rel("o3", "s1"));
  set.records.back().excluded = true;
  set.records.back().tags = {"b", "a"};
  set.records.back().metadata = json::Object{{"z", json::Value(1)}, {"a", json::Value(0.5)}};
  set.records.back().sample_influence_weight = 2.0;
  auto text = set.canonical_json();
  CHECK(text.ok());
  if (!text.ok()) return;
  const std::string& t = text.value();
  // sorted by unit id: "o3" < "s1::nir" < "s2"
  std::size_t a = t.find("\"effective_unit_id\":\"o3\"");
  std::size_t b = t.find("\"effective_unit_id\":\"s1::nir\"");
  std::size_t c = t.find("\"effective_unit_id\":\"s2\"");
  // Positions, not just presence: a < b < c checks the sort.
  CHECK(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c);
  // These follow is_augmented. Metadata keys come out sorted (a before z) while tags keep their
  // given order (b, a), and the weight 2.0 keeps its decimal point.
  CHECK(t.find(R"("sample_influence_weight":2.0,"quality_flag":null,"is_augmented":false,"excluded":true,)"
               R"("metadata":{"a":0.5,"z":1},"tags":["b","a"]})") != std::string::npos);

  // The caller's order is not touched, and another order fingerprints the same.
  CHECK_EQ(set.records[0].observation_id.str(), std::string("o1"), "records left in place");
  // The same records in reverse order; the canonical text sorts by unit id, so the digest does not
  // change.
  nd::CoordinatorRelationSet reversed{{set.records.rbegin(), set.records.rend()}};
  CHECK_EQ(outcome(reversed.fingerprint()), outcome(set.fingerprint()), "order does not matter");
  // Tag order, unlike record order, is content: swapping the tags changes the digest.
  reversed.records[0].tags = {"a", "b"};
  CHECK(outcome(reversed.fingerprint()) != outcome(set.fingerprint()));
}

// fingerprint refuses an invalid set with the validation message instead of digesting it.
void test_fingerprint_of_an_invalid_set() {
  nd::CoordinatorRelationSet empty;
  CHECK_EQ(outcome(empty.fingerprint()), kPrefix + "coordinator relation set contains no records", "empty set");
  nd::CoordinatorRelationSet dup;
  dup.records = {rel("o1", "s1"), rel("o1", "s1")};
  CHECK_EQ(outcome(dup.fingerprint()), kPrefix + "duplicate coordinator observation `o1`", "duplicate");
}

// ---------------------------------------------------------------------------
// Conversion of a table

void test_conversion() {
  // Row o2 is an augmentation whose origin is observation o10; row o10 is excluded.
  auto table = read_or_die<nd::SampleRelationTable>(
      R"({"rows":[{"observation_id":"o2","sample_id":"s2","repetition_id":"r2","augmented":true,"origin_id":"o10",)"
      R"("augmentation":{"transform_id":"flip"}},{"observation_id":"o10","sample_id":"s1","excluded":true}]})");
  // A copy, to show afterwards that converting leaves the table as it was.
  const nd::SampleRelationTable before = table;
  auto set = nd::coordinator_relations_from_sample_table(table);
  CHECK(set.ok());
  if (!set.ok()) return;
  const auto& rs = set.value().records;
  CHECK(rs.size() == 2);
  // Records come out in byte order of observation id: '1' sorts before '2', so o10 precedes o2.
  CHECK_EQ(rs[0].observation_id.str(), std::string("o10"), "byte order: o10 before o2");
  CHECK(rs[0].excluded && !rs[0].is_augmented && !rs[0].origin_sample_id);
  // augmented becomes is_augmented, and origin_id, an observation, is resolved to that
  // observation's sample, s1.
  CHECK(rs[1].is_augmented && rs[1].origin_sample_id && rs[1].origin_sample_id->str() == "s1");
  // repetition_id is carried over as rep_id.
  CHECK(rs[1].rep_id == std::optional<std::string>("r2"));
  CHECK(rs[1].unit_level == nd::CoordinatorEntityUnitLevel::Observation && !rs[1].unit_id && !rs[1].derived_unit_id);
  CHECK(table.rows.size() == before.rows.size() && table.rows[0].observation_id == before.rows[0].observation_id);

  auto invalid = read_or_die<nd::SampleRelationTable>(R"({"rows":[]})");
  auto r = nd::coordinator_relations_from_sample_table(invalid);
  // A table with no rows is refused.
  CHECK(!r.ok() && r.error().message() == kPrefix + "sample relation table contains no rows");
}

// ---------------------------------------------------------------------------
// validate_fingerprint

void test_validate_fingerprint() {
  // 64 hex digits; case is not checked, so the upper-case block passes.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789abcdef";
  CHECK_EQ(outcome(nd::validate_fingerprint("x", hex)), "ok", "mixed case");
  // Sizes 0, 63 and 65 fail on length. A leading 'g' and a trailing 0xC3 lead byte fail at 64
  // bytes on content.
  const std::string bad[] = {"", hex.substr(1), hex + "0", "g" + hex.substr(1), hex.substr(1) + "\xc3"};
  for (const std::string& b : bad)
    CHECK_EQ(outcome(nd::validate_fingerprint("my label", b)),
             kPrefix + "my label fingerprint must be a 64-character hex digest", "bad fingerprint of size " +
                 std::to_string(b.size()));
}

// ---------------------------------------------------------------------------
// Predict cohorts

nd::PredictCohort cohort(nd::PredictCohortRole role) {
  // Relations are listed p2 then p1, with p2's origin sample c1; only the external test role gets
  // a target content fingerprint.
  nd::PredictCohort c;
  c.role = role;
  c.relations.records = {rel("p2", "c2"), rel("p1", "c1")};
  c.relations.records[0].origin_sample_id = nd::fixed_id<nd::SampleId>("c1");
  c.physical_sample_ids = {nd::fixed_id<nd::SampleId>("c1"), nd::fixed_id<nd::SampleId>("c2")};
  c.origin_sample_ids = {nd::fixed_id<nd::SampleId>("c1")};
  c.target_names = {"y2", "y1"};
  // relation_fingerprint must be filled before cohort_fingerprint, which digests the whole
  // canonical text including it.
  c.relation_fingerprint = c.relations.fingerprint().value();
  c.data_content_fingerprint = std::string(64, 'a');
  if (role == nd::PredictCohortRole::ExternalTest) c.target_content_fingerprint = std::string(64, 'b');
  c.cohort_fingerprint = c.fingerprint().value();
  return c;
}

void test_cohort_canonical_text() {
  nd::PredictCohort c = cohort(nd::PredictCohortRole::Inference);
  // Relations inside a cohort are written without effective_unit_id and in the cohort's own order,
  // p2 before p1; target names keep their order too.
  const std::string rel2 =
      R"({"unit_level":"observation","unit_id":null,"observation_id":"p2","sample_id":"c2","source_id":null,)"
      R"("rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":"c1","derived_unit_id":null,)"
      R"("component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,"is_augmented":false})";
  const std::string rel1 =
      R"({"unit_level":"observation","unit_id":null,"observation_id":"p1","sample_id":"c1","source_id":null,)"
      R"("rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":null,"derived_unit_id":null,)"
      R"("component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,"is_augmented":false})";
  // An inference cohort writes target_content_fingerprint as null.
  const std::string expected = R"({"role":"inference","physical_sample_ids":["c1","c2"],"origin_sample_ids":["c1"],)"
                               R"("target_names":["y2","y1"],"relation_fingerprint":")" +
                               c.relation_fingerprint + R"(","relations":{"records":[)" + rel2 + "," + rel1 +
                               R"(]},"data_content_fingerprint":")" + std::string(64, 'a') +
                               R"(","target_content_fingerprint":null})";
  // Comparing whole texts also pins the member order: role, sample ids, target names, relation
  // fingerprint, relations, then the content fingerprints.
  CHECK_EQ(outcome(c.canonical_json()), "ok: " + expected, "cohort canonical text (relations in cohort order)");
  CHECK_EQ(c.cohort_fingerprint, nd::sha256_hex(expected), "cohort fingerprint is its digest");
  CHECK_EQ(outcome(c.validate()), "ok", "valid inference cohort");
  CHECK_EQ(outcome(cohort(nd::PredictCohortRole::ExternalTest).validate()), "ok", "valid external test cohort");
}

void test_cohort_disjointness() {
  // Training sample s2 has origin c1, which is a physical sample of the cohort.
  nd::CoordinatorRelationSet training;
  training.records = {rel("t1", "s1"), rel("t2", "s2")};
  training.records[1].origin_sample_id = nd::fixed_id<nd::SampleId>("c1");

  const std::string overlap = kPrefix + "external_test cohort overlaps training physical/origin identities";
  CHECK_EQ(outcome(cohort(nd::PredictCohortRole::ExternalTest).validate_disjoint(training)), overlap,
           "cohort sample c1 is a training origin sample");
  // The inference role is not checked for overlap.
  CHECK_EQ(outcome(cohort(nd::PredictCohortRole::Inference).validate_disjoint(training)), "ok",
           "inference never overlaps");

  // Without that origin the training samples s1 and s2 share nothing with the cohort's c1 and c2.
  training.records[1].origin_sample_id.reset();
  CHECK_EQ(outcome(cohort(nd::PredictCohortRole::ExternalTest).validate_disjoint(training)), "ok", "disjoint");

  // both sides are validated first, the cohort before the training set
  nd::CoordinatorRelationSet invalid;
  // An empty training set fails even for the inference role.
  CHECK_EQ(outcome(cohort(nd::PredictCohortRole::Inference).validate_disjoint(invalid)),
           kPrefix + "coordinator relation set contains no records", "training set validated, even for inference");
  // Changing target names after the fingerprints were taken makes the cohort stale; its error wins
  // over the empty training set's.
  nd::PredictCohort stale = cohort(nd::PredictCohortRole::ExternalTest);
  stale.target_names = {"y"};
  CHECK_EQ(outcome(stale.validate_disjoint(invalid)), kPrefix + "predict cohort fingerprint does not match content",
           "cohort first");
}

// ---------------------------------------------------------------------------
// Envelopes

const char* kSchema =
    R"({"dataset_id":"d","sample_ids":["s1","s2"],"sources":[{"id":"nir","name":"NIR","type_id":"dense_signal",)"
    R"("modality":"nirs","native_representation":{"id":"r","type_id":"t","rank":1,"axes":[{"name":"sample",)"
    R"("kind":"sample"}],"container":"ndarray"},"sample_key":"sample_id","granularity":"per_sample"}]})";

// A plan with one stateless materialize step from the named source; id lets a blank plan id be
// tried.
nd::DataPlan plan_of(const char* source, const char* id = "p") {
  return read_or_die<nd::DataPlan>(std::string(R"({"id":")") + id + R"(","steps":[{"kind":"materialize","source_id":")" +
                                   source + R"(","fit_scope":"stateless","output_representation":"r"}],)"
                                   R"("output_representation":"r"})");
}

// nullptr builds the envelope without a table.
std::string build_outcome(const nd::DatasetSchema& schema, nd::DataPlan plan, const nd::SampleRelationTable* table) {
  auto r = nd::CoordinatorDataPlanEnvelope::from_parts(schema, std::move(plan), table);
  return r.ok() ? "ok" : r.error().message();
}

void test_from_parts_check_order() {
  auto schema = read_or_die<nd::DatasetSchema>(kSchema);
  // A table with no rows, refused by its own validation.
  auto empty = read_or_die<nd::SampleRelationTable>(R"({"rows":[]})");
  // Row o1 names sample s9, which the schema does not list.
  auto undeclared = read_or_die<nd::SampleRelationTable>(R"({"rows":[{"observation_id":"o1","sample_id":"s9"}]})");

  // Called directly, the plan's sources are checked before the table is
  // validated (the Python function validates the table while reading it).
  CHECK_EQ(build_outcome(schema, plan_of("uv"), &empty), kPrefix + "plan references undeclared source `uv`",
           "plan sources before the table's validation");
  CHECK_EQ(build_outcome(schema, plan_of("nir"), &empty), kPrefix + "sample relation table contains no rows",
           "table validated");
  // The plan itself is only validated by its fingerprint, after the rows.
  CHECK_EQ(build_outcome(schema, plan_of("nir", " "), &undeclared),
           kPrefix + "relation references undeclared sample `s9`", "rows before the plan's validation");
  // A plan id of one space is refused as empty once there is no table to fail first.
  CHECK_EQ(build_outcome(schema, plan_of("nir", " "), nullptr), kPrefix + "data plan id is empty", "plan validated");

  // A schema listing a sample twice: building fails with the schema's own validation message,
  // ahead of the undeclared source uv.
  auto invalid_schema = schema;
  invalid_schema.sample_ids.push_back(invalid_schema.sample_ids[0]);
  CHECK(build_outcome(invalid_schema, plan_of("uv"), &empty) == outcome(invalid_schema.validate()));
  CHECK(!invalid_schema.validate().ok());
}

void test_envelope_written_with_every_member() {
  auto schema = read_or_die<nd::DatasetSchema>(kSchema);
  auto env = nd::CoordinatorDataPlanEnvelope::from_parts(schema, plan_of("nir"), nullptr);
  CHECK(env.ok());
  if (!env.ok()) return;
  nd::CoordinatorDataPlanEnvelope e = env.value();
  // Left at their defaults, the optional members are not written at all.
  std::string bare = json::write_document(e);
  CHECK(bare.find("data_content_fingerprint") == std::string::npos);
  CHECK(bare.find("predict_cohort") == std::string::npos);

  // Version 2 with every optional member filled in.
  e.schema_version = 2;
  // These fingerprints only need to be 64 hex digits, which 64 'c' and 64 'd' are.
  e.data_content_fingerprint = std::string(64, 'c');
  e.target_content_fingerprint = std::string(64, 'd');
  e.coordinator_relations = nd::CoordinatorRelationSet{{rel("t1", "s1")}};
  e.predict_cohort = cohort(nd::PredictCohortRole::ExternalTest);
  e.metadata["k"] = json::Value("v");
  // The full envelope validates, cohort included, with training t1/s1 disjoint from the cohort's
  // c1 and c2.
  CHECK_EQ(outcome(e.validate()), "ok", "full version-2 envelope");
  std::string full = json::write_document(e);
  const char* order[] = {"\"schema_version\":2,", "\"schema_fingerprint\":", "\"plan_fingerprint\":",
                         "\"relation_fingerprint\":null,", "\"data_content_fingerprint\":",
                         "\"target_content_fingerprint\":", "\"plan\":", "\"coordinator_relations\":{",
                         "\"predict_cohort\":{\"role\":\"external_test\"", "\"metadata\":{\"k\":\"v\"}}"};
  // Each member is searched from where the previous one was found, so they must appear in this
  // order.
  std::size_t at = 0;
  for (const char* m : order) {
    std::size_t found = full.find(m, at);
    CHECK_MSG(found != std::string::npos, std::string("member in order: ") + m);
    if (found != std::string::npos) at = found;
  }

  // What is written reads back to the same envelope.
  auto back = nd::read_coordinator_envelope(full);
  CHECK(back.ok());
  // Reading back and writing again must give the same bytes, so every member and its place survive
  // the reader.
  if (back.ok()) CHECK_EQ(json::write_document(back.value()), full, "round trip");

  // And the validation still sees the cohort: overlap with training.
  e.coordinator_relations = nd::CoordinatorRelationSet{{rel("t1", "c2")}};
  CHECK_EQ(outcome(e.validate()), kPrefix + "external_test cohort overlaps training physical/origin identities",
           "overlap found by the envelope");
}

// ---------------------------------------------------------------------------
// Check order on sets large enough for the checks to run on two threads: the
// first failing record decides, and on one record the observation id's
// check comes before the others.

void test_first_failure_of_a_large_set() {
  const std::size_t n = 40000;
  std::vector<std::string> ids(n);
  for (std::size_t k = 0; k < n; ++k) ids[k] = "o" + std::to_string(k);
  // 40000 records, o0 to o39999, all with sample s1. Each record's unit is its own observation id,
  // so the set without faults is valid.
  auto make_set = [&] {
    nd::CoordinatorRelationSet set;
    set.records.reserve(n);
    for (std::size_t k = 0; k < n; ++k) set.records.push_back(rel(ids[k].c_str(), "s1"));
    return set;
  };
  // Faults: a repeated observation id (its unit id repeats too: the unit is
  // the observation), an explicit unit id repeating another's, a bad weight.
  auto repeat_observation = [&](nd::CoordinatorRelationSet& set, std::size_t k) {
    // Record k takes observation o0, the id of record 0.
    set.records[k].observation_id = nd::fixed_id<nd::ObservationId>("o0");
  };
  // unit_id o1 repeats record 1's effective unit id.
  auto repeat_unit = [&](nd::CoordinatorRelationSet& set, std::size_t k) { set.records[k].unit_id = "o1"; };
  auto bad_weight = [&](nd::CoordinatorRelationSet& set, std::size_t k) { set.records[k].sample_influence_weight = -1.0; };
  const std::string duplicate = kPrefix + "duplicate coordinator observation `o0`";
  const std::string units = kPrefix + "coordinator relations contain duplicate unit IDs";
  const std::string weight = kPrefix + "relation sample_influence_weight must be finite and positive";
  struct Case {
    const char* name;
    // Each fault is a change to the set and the record index it is applied at.
    std::vector<std::pair<std::function<void(nd::CoordinatorRelationSet&, std::size_t)>, std::size_t>> faults;
    std::string expected;
  };
  // The fault on the lower record index decides, whatever kind it is: the weight at 100 wins over
  // the observation at 39000. On one record the observation or unit check wins over the weight.
  const Case cases[] = {
      {"valid", {}, "ok"},
      {"observation repeated late", {{repeat_observation, n - 1}}, duplicate},
      {"unit repeated late", {{repeat_unit, n - 1}}, units},
      {"observation before unit", {{repeat_observation, 30000}, {repeat_unit, 35000}}, duplicate},
      {"unit before observation", {{repeat_unit, 20000}, {repeat_observation, 30000}}, units},
      {"weight before observation", {{bad_weight, 100}, {repeat_observation, 39000}}, weight},
      {"observation and weight on one record", {{bad_weight, 25000}, {repeat_observation, 25000}}, duplicate},
      {"unit and weight on one record", {{bad_weight, 25000}, {repeat_unit, 25000}}, units},
  };
  for (const Case& c : cases) {
    nd::CoordinatorRelationSet set = make_set();
    // Faults are applied in list order to a fresh set.
    for (const auto& [fault, at] : c.faults) fault(set, at);
    CHECK_EQ(outcome(set.validate()), c.expected, c.name);
  }
}

}  // namespace

// Runs every group in turn; test_summary's result is the exit status.
int main() {
  test_effective_unit_ids();
  test_non_finite_weights();
  test_canonical_text_of_a_converted_row();
  test_canonical_order_and_members();
  test_fingerprint_of_an_invalid_set();
  test_conversion();
  test_validate_fingerprint();
  test_cohort_canonical_text();
  test_cohort_disjointness();
  test_from_parts_check_order();
  test_envelope_written_with_every_member();
  test_first_failure_of_a_large_set();
  return test_summary();
}
