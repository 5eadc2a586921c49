// Reading an envelope document: the version gate, the exact reading through
// the generic value, and the fast reading straight from the text of a large
// envelope.
#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "coordinator_internal.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

using namespace coordinator_internal;

namespace {

// The ten member names a version-2 envelope may hold at its top level.
bool is_envelope_member(std::string_view name) {
  static constexpr auto kNames = json::RecordReader<CoordinatorDataPlanEnvelope>::kNames;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The version rules applied to the document before its members are read.
// Returns the failure message, or an empty text when the document passes.
std::string version_gate(const json::Value& document) {
  const json::Value* version = document.find("schema_version");
  // Only a plain non-negative integer is a version here: 2.0, 2e0 and -0
  // are numbers of another kind, judged as the default version.
  bool is_integer = version && version->type() == json::Value::Type::UInt;
  if (is_integer && version->as_uint() == 2) {
    for (const auto& [name, value] : document.as_object())
      if (!is_envelope_member(name)) return "envelope V2 contains an unknown root field";
    return {};
  }
  if (is_integer && version->as_uint() != 1) return {};  // left to validate (or to the reading of the number)
  if (document.find("predict_cohort")) return "envelope V1 cannot carry predict_cohort";
  return {};
}


// The exact reading: the text into the generic value, the gate, then the
// value's text read into the envelope. Slow on large documents (every object
// of the document becomes a map), so it only runs when the fast reading below
// cannot vouch for giving the same outcome, which is to say on faulty
// documents, whose message it decides.
Result<CoordinatorDataPlanEnvelope> read_envelope_through_value(std::string_view text) {
  json::Reader reader(text);
  json::Value document;
  // The whole text is one value before anything is judged: what follows the
  // value fails first, ahead of the version gate and the envelope's members.
  if (!reader.read_value(document) || !reader.end_document()) return DataError::serialization(reader.error());

  // Judged on the value as a whole: no position to give.
  if (std::string message = version_gate(document); !message.empty())
    return DataError::serialization(JsonError{std::move(message), 0, 0, 0, JsonPath{}});

  std::string value_text = json::to_json(document);
  json::Reader members(value_text, /*from_value=*/true);
  CoordinatorDataPlanEnvelope envelope;
  if (!json::RecordReader<CoordinatorDataPlanEnvelope>::read(members, envelope) || !members.end_document())
    return DataError::serialization(members.error());
  return envelope;
}

// The members of the object opening next, each value checked by
// check_member(name, r), with the syntax and nesting limit of any object
// read. The name is a view the value's reading may overwrite.
template <class CheckMember>
bool check_object(json::Reader& r, CheckMember check_member) {
  if (!r.enter()) return false;
  bool ok = true, first = true;
  while (true) {
    bool has = false;
    if (!r.map_next_key(first, has)) { ok = false; break; }
    if (!has) break;
    std::string_view k;
    if (!r.map_key(k) || !r.object_colon() || !check_member(k, r)) { ok = false; break; }
  }
  r.leave();
  return ok && r.end_map();
}

// The array of relation records as a reader of the envelope will meet it
// (the last "records" of the last "coordinator_relations" object): where it
// opens and closes, how many records it holds, and where every kStride-th
// of them starts.
struct RecordsArray {
  static constexpr std::size_t kStride = 1024;
  std::size_t at = static_cast<std::size_t>(-1);
  std::size_t close_at = 0;
  std::size_t count = 0;
  std::vector<std::size_t> starts;
};

// check_value for the records array, noting its layout.
bool check_records(json::Reader& r, RecordsArray& records) {
  records = RecordsArray{};
  records.at = r.index();
  const bool ok = json::read_sequence(r, [&](json::Reader& in) {
    if (records.count % RecordsArray::kStride == 0) records.starts.push_back(in.index());
    ++records.count;
    return in.check_value();
  });
  records.close_at = r.index() - 1;  // the `]` just taken
  return ok;
}

// check_value for the value of "coordinator_relations", noting its records.
bool check_relations(json::Reader& r, RecordsArray& records) {
  if (r.peek_ws() != '{') return r.check_value();
  return check_object(r, [&](std::string_view name, json::Reader& in) {
    return name == "records" && in.peek_ws() == '[' ? check_records(in, records) : in.check_value();
  });
}

// What the gate looks at, gathered from the text: an object holding the last
// "schema_version" of the top-level object and, as nulls, the names of its
// other members (a document that is no object gives a null). Fails on any
// text the generic value would not accept. Notes the relation records too.
bool scan_top_level(std::string_view text, json::Value& gate_view, RecordsArray& records) {
  json::Reader r(text);
  if (r.peek_ws() != '{') return r.check_value() && r.end_document();
  gate_view = json::Object{};
  json::Object& members = gate_view.as_object();
  return check_object(r, [&](std::string_view name, json::Reader& in) {
           std::string key(name);
           json::Value v;
           const bool checked = key == "schema_version"          ? in.read_value(v)
                                : key == "coordinator_relations" ? check_relations(in, records)
                                                                 : in.check_value();
           if (checked) members.insert_or_assign(std::move(key), std::move(v));
           return checked;
         }) &&
         r.end_document();
}

}  // namespace

// How the records array is to be read: its records reserved at once and, in
// a large array, read in two halves on two threads (which constructs them
// all before reading any). Only when the records take at most four times the
// text they are read from, as any record this library writes does (about
// 300 bytes of text each): an array of small elements is read as it comes,
// so that a document failing early costs no more than its reading.
json::Reader::ArrayLayout records_layout(const RecordsArray& records) {
  json::Reader::ArrayLayout layout;
  constexpr std::size_t kMinElementText = sizeof(CoordinatorRelation) / 4;
  if (records.count == 0 || (records.close_at - records.at) / records.count < kMinElementText) return layout;
  layout.at = records.at;
  layout.close_at = records.close_at;
  layout.count = records.count;
  if (threads::second_thread_pays(threads::Job::ArrayReading, records.count)) {
    const std::size_t half = records.starts.size() / 2;
    layout.split = half * RecordsArray::kStride;
    layout.split_at = records.starts[half];
  }
  return layout;
}

// Large envelopes are read straight from their text, which gives the same
// envelope as the reading through the generic value whenever it succeeds on
// a text the generic value accepts: the two differ only in how they fail (a
// repeated member fails here, positions, value-shaped messages). So the fast
// reading checks the text as the generic value would, applies the gate, and
// hands any document it cannot read to the exact reading for its message.
Result<CoordinatorDataPlanEnvelope> read_coordinator_envelope(std::string_view text) {
  json::Value gate_view;
  RecordsArray records;
  if (!scan_top_level(text, gate_view, records)) return read_envelope_through_value(text);
  if (std::string message = version_gate(gate_view); !message.empty())
    return DataError::serialization(JsonError{std::move(message), 0, 0, 0, JsonPath{}});

  json::Reader reader(text);
  reader.expect_array(records_layout(records));
  CoordinatorDataPlanEnvelope envelope;
  if (!json::RecordReader<CoordinatorDataPlanEnvelope>::read(reader, envelope) || !reader.end_document())
    return read_envelope_through_value(text);
  return envelope;
}

}  // namespace nomvik_data
