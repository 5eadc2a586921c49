// Runs the conformance vectors (tests/data/conformance) through the reader and writer:
// json_documents.jsonl through the generic value, typed_records.jsonl through
// test records declared with the same machinery the real records use.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "nomvik_data/json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace probe {

// Its spellings come from the EnumInfo below, and the array-form test at the end reads and writes
// back "beta_gamma".
enum class Kind { Alpha, BetaGamma };

// Rejects unknown members; a is required while b, marked kDefault, may be left out.
struct Strict {
  std::uint8_t a = 0;
  std::optional<std::string> b;
};

// Has no members and denies unknown ones, so any member a vector gives it is unknown.
struct Bare {};

// Gathers one member of each kind the reader handles: identifier, unsigned and signed integers,
// double, identifier list, enum, optional text, bool, nested strict record and free object;
// unknown members are allowed.
struct Probe {
  nd::SampleId id;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::uint64_t total = 0;
  double ratio = 0.0;
  std::vector<nd::SampleId> labels;
  Kind kind = Kind::Alpha;
  std::optional<std::string> note;
  bool enabled = false;
  std::optional<Strict> inner;
  json::Object metadata;
};

}  // namespace probe

template <>
struct nomvik_data::json::EnumInfo<probe::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::string_view, 2> names = {"alpha", "beta_gamma"};
};

template <>
struct nomvik_data::json::RecordInfo<probe::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::make_tuple(member("a", &probe::Strict::a), member("b", &probe::Strict::b, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<probe::Bare> {
  static constexpr std::string_view name = "Bare";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::tuple<>();
};

template <>
struct nomvik_data::json::RecordInfo<probe::Probe> {
  using P = probe::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr bool deny_unknown_fields = false;
  // The tuple order is the array form's order: in the test at the end,
  // ["p1",3,-2,7,0.5,["a"],"beta_gamma"] fills id through kind, and the four members after it, all
  // kDefault, take their defaults.
  static constexpr auto members = std::make_tuple(
      member("id", &P::id), member("count", &P::count), member("offset", &P::offset, kDefault),
      member("total", &P::total, kDefault), member("ratio", &P::ratio, kDefault),
      member("labels", &P::labels, kDefault), member("kind", &P::kind), member("note", &P::note, kDefault),
      member("enabled", &P::enabled, kDefault), member("inner", &P::inner, kDefault), member("metadata", &P::metadata, kDefault));
};

namespace {

// The reader's message of a failed read, position included.
template <class T>
std::optional<std::string> read_message(const std::string& text) {
  auto r = json::read_document<T>(text);
  if (r.ok()) return std::nullopt;
  return r.error().json_error().display();
}

// Both success and an unrecognized record name return nullopt, so known tells them apart: it ends
// false only when record matches none of the four names.
std::optional<std::string> typed_message(const std::string& record, const std::string& text, bool& known) {
  known = true;
  if (record == "Probe") return read_message<probe::Probe>(text);
  if (record == "Strict") return read_message<probe::Strict>(text);
  if (record == "Bare") return read_message<probe::Bare>(text);
  if (record == "Kind") return read_message<probe::Kind>(text);
  known = false;
  return std::nullopt;
}

// Counts every line, blank ones too, so n is the file's 1-based line number; lines that are not
// JSON are reported and skipped. A file that cannot be opened reads no lines, so the n > 0 check
// fails as well.
void run_file(const std::string& path, const std::function<void(const json::Value&, std::size_t)>& each) {
  std::ifstream in(path);
  CHECK_MSG(in.good(), "cannot open " + path);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    auto v = json::parse_value(line);
    CHECK_MSG(v.ok(), path + ":" + std::to_string(n) + " is not JSON");
    if (v.ok()) each(v.value(), n);
  }
  CHECK_MSG(n > 0, path + " holds no vectors");
}

}  // namespace

int main() {
  const std::string dir = NOMVIK_DATA_CONFORMANCE_DIR;

  // Each vector gives text and either message, the exact display of the expected failure, or
  // output, the writer's text for the parsed value.
  run_file(dir + "/json_documents.jsonl", [](const json::Value& c, std::size_t line) {
    const std::string& text = c.find("text")->as_string();
    auto r = json::parse_value(text);
    const std::string where = "json_documents line " + std::to_string(line);
    if (const json::Value* msg = c.find("message")) {
      CHECK_MSG(!r.ok(), where + ": expected failure " + msg->as_string());
      if (!r.ok()) CHECK_EQ(r.error().json_error().display(), msg->as_string(), where);
    } else {
      CHECK_MSG(r.ok(), where + ": unexpected failure " + (r.ok() ? "" : r.error().message()));
      if (r.ok()) CHECK_EQ(json::to_json(r.value()), c.find("output")->as_string(), where);
    }
  });

  // Here record names which test record reads text; without message the read must just succeed,
  // and no output is compared.
  run_file(dir + "/typed_records.jsonl", [](const json::Value& c, std::size_t line) {
    const std::string& text = c.find("text")->as_string();
    const std::string& record = c.find("record")->as_string();
    const std::string where = "typed_records line " + std::to_string(line) + " (" + record + ")";
    bool known = false;
    auto msg = typed_message(record, text, known);
    CHECK_MSG(known, where + ": unknown record");
    if (const json::Value* expected = c.find("message")) {
      CHECK_MSG(msg.has_value(), where + ": expected failure " + expected->as_string());
      if (msg) CHECK_EQ(*msg, expected->as_string(), where);
    } else {
      CHECK_MSG(!msg.has_value(), where + ": unexpected failure " + msg.value_or(""));
    }
  });

  // A record read from its array form comes out as an object with every member.
  {
    // Seven elements for eleven members: the missing trailing ones are written back with their
    // defaults, note and inner as null.
    auto r = json::read_document<probe::Probe>(R"(["p1",3,-2,7,0.5,["a"],"beta_gamma"])");
    CHECK(r.ok());
    if (r.ok())
      CHECK_EQ(json::write_document(r.value()),
               std::string(R"({"id":"p1","count":3,"offset":-2,"total":7,"ratio":0.5,"labels":["a"],)"
                           R"("kind":"beta_gamma","note":null,"enabled":false,"inner":null,"metadata":{}})"),
               "array form written back");
  }

  return test_summary();
}
