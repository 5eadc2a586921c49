// Shared machinery of the document fuzz targets (fuzz/targets/*.cpp).
//
// Every target goes through the document-level operations of api.hpp, the
// same calls the Python functions make, so what the fuzzer reaches is exactly
// what a caller can reach. For any bytes at all, the properties are:
//   - no crash, leak, hang or undefined behaviour (the sanitizers' part);
//   - a failure carries a non-empty, valid UTF-8 message, its descriptor is
//     JSON that reads back with the same message, and a reading failure with
//     a position names a real line and column of the text it came from;
//   - a call is a function of its arguments: the same call twice gives the
//     same text or the same error;
//   - a validation and the fingerprint of the same document agree on whether
//     the document is good, and fail with the same error when it is not;
//   - what the core writes (fingerprints, plans, envelopes) is valid UTF-8
//     that the core's own readers take back.
// A broken property prints what broke and aborts, so libFuzzer keeps the
// input as a crash artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/api.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/json_value.hpp"

namespace fuzzdoc {

namespace nd = nomvik_data;
namespace api = nomvik_data::api;
namespace json = nomvik_data::json;

inline std::string_view g_input;

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "*** property broken: %s\n*** input (%zu bytes): ", what.c_str(), g_input.size());
  std::fwrite(g_input.data(), 1, g_input.size() < 2000 ? g_input.size() : 2000, stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

inline bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The texts a failure shows, as one string, so two failures compare whole.
inline std::string describe(const nd::DataError& e) { return nd::descriptor_json(e.descriptor()); }

// A failure well formed. `text` is the document the error came from, when
// there is exactly one, for checking a reported position against it.
inline void check_error(const nd::DataError& e, std::optional<std::string_view> text, const char* who) {
  const std::string w = who;
  std::string message = e.message();
  require(!message.empty(), w + ": empty message");
  require(utf8_ok(message), w + ": message is not valid UTF-8");
  nd::DataErrorDescriptor d = e.descriptor();
  std::string c = d.category;
  require(!c.empty(), w + ": empty category");
  require(!d.code.empty(), w + ": empty code");
  std::string dj = nd::descriptor_json(d);
  require(utf8_ok(dj), w + ": descriptor JSON is not valid UTF-8");
  auto back = json::parse_value(dj);
  require(back.ok(), w + ": descriptor JSON does not read back: " + dj);
  const json::Value* msg = back.value().find("message");
  require(msg && msg->is_string() && msg->as_string() == message, w + ": descriptor message differs");
  if (e.kind() != nd::DataError::Kind::Serialization) return;
  const nd::JsonError& je = e.json_error();
  require(!je.message.empty(), w + ": empty reader message");
  if (je.line == 0 || !text) return;
  std::string_view t = *text;
  std::size_t start = 0;
  for (std::size_t l = 1; l < je.line; ++l) {
    std::size_t nl = t.find('\n', start);
    require(nl != std::string_view::npos, w + ": line past the end of the text in \"" + je.display() + "\"");
    start = nl + 1;
  }
  require(je.column <= t.size() - start, w + ": column past the end of the text in \"" + je.display() + "\"");
}

// One call's outcome as text: "ok:" and the output, or "error:" and the
// descriptor. Checks the failure or the output on the way.
inline std::string outcome(const nd::Result<std::string>& r, std::optional<std::string_view> text, const char* who) {
  if (!r.ok()) {
    check_error(r.error(), text, who);
    return "error:" + describe(r.error());
  }
  require(utf8_ok(r.value()), std::string(who) + ": output is not valid UTF-8");
  return "ok:" + r.value();
}

inline std::string outcome(const nd::Status& s, std::optional<std::string_view> text, const char* who) {
  if (!s.ok()) {
    check_error(s.error(), text, who);
    return "error:" + describe(s.error());
  }
  return "ok:";
}

// Runs a call twice and requires the same outcome both times.
template <class F>
std::string stable(F&& call, std::optional<std::string_view> text, const char* who) {
  std::string first = outcome(call(), text, who);
  std::string second = outcome(call(), text, who);
  require(first == second, std::string(who) + ": two calls differ: " + first + " vs " + second);
  return first;
}

inline bool is_ok(const std::string& o) { return o.rfind("ok:", 0) == 0; }
inline std::string_view output(const std::string& o) { return std::string_view(o).substr(3); }

// The document a validation and a fingerprint were given: they agree on
// whether it is good, fail alike when it is not, and a fingerprint is
// "sha256:" with 64 lower-case hexadecimal digits.
inline void check_agree(const std::string& validated, const std::string& fingerprint, const char* who) {
  const std::string w = who;
  if (!is_ok(validated)) {
    require(validated == fingerprint, w + ": validation and fingerprint fail differently: " + validated + " vs " +
                                          fingerprint);
    return;
  }
  require(is_ok(fingerprint), w + ": valid document without a fingerprint: " + fingerprint);
  std::string_view f = output(fingerprint);
  bool hex = f.size() == 64;
  for (std::size_t k = 0; hex && k < f.size(); ++k) hex = (f[k] >= '0' && f[k] <= '9') || (f[k] >= 'a' && f[k] <= 'f');
  require(hex, w + ": fingerprint \"" + std::string(f) + "\" is not 64 lower-case hexadecimal digits");
}

// The input split into `n` documents at the byte 0x00; missing documents are
// empty, and bytes after the (n-1)th separator all go to the last one.
inline std::vector<std::string_view> split(std::string_view data, std::size_t n) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < n) {
    std::size_t cut = data.find('\0', start);
    if (cut == std::string_view::npos) break;
    parts.push_back(data.substr(start, cut - start));
    start = cut + 1;
  }
  parts.push_back(data.substr(start < data.size() ? start : data.size()));
  while (parts.size() < n) parts.push_back(std::string_view());
  return parts;
}

// Valid documents the single-document targets complete their calls with,
// read once from the examples (NVD_FUZZ_ROOT is the repository root) or
// written here when there is no example of that kind.
struct Fixtures {
  std::string schema, model_input, registry, request, plan, relations, fold_set;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures x;
    const std::string root = NVD_FUZZ_ROOT;
    x.schema = read_file(root + "/examples/schema.json");
    x.model_input = read_file(root + "/examples/model_input.json");
    x.registry = read_file(root + "/examples/registry.json");
    x.request = read_file(root + "/examples/request.json");
    auto plan = api::plan_model_input_json(x.schema, x.model_input, x.registry, x.request);
    if (!plan.ok()) {
      std::fprintf(stderr, "fuzz: the example does not plan: %s\n", plan.error().message().c_str());
      std::abort();
    }
    x.plan = plan.value();
    x.relations =
        R"({"rows":[{"observation_id":"o1","sample_id":"plot-001","source_id":"nir","group_id":"g1"},)"
        R"({"observation_id":"o2","sample_id":"plot-001","source_id":"soil","group_id":"g1"},)"
        R"({"observation_id":"o3","sample_id":"plot-002","group_id":"g2"},)"
        R"({"observation_id":"o4","sample_id":"plot-003","augmented":true,"origin_id":"o3"}]})";
    x.fold_set =
        R"({"id":"fs","sample_ids":["plot-001","plot-002","plot-003"],"folds":[)"
        R"({"fold_id":"f1","train_sample_ids":["plot-002","plot-003"],"validation_sample_ids":["plot-001"]},)"
        R"({"fold_id":"f2","train_sample_ids":["plot-001"],"validation_sample_ids":["plot-002","plot-003"]}]})";
    return x;
  }();
  return f;
}

// A plan the planner wrote is one the data plan reader and validation take,
// with a fingerprint.
inline void check_written_plan(std::string_view plan, const char* who) {
  const std::string w = who;
  auto v = api::validate_data_plan_json(plan);
  if (!v.ok()) broken(w + ": the planner wrote a plan its own validation rejects: " + v.error().message());
  auto f = api::data_plan_fingerprint_json(plan);
  require(f.ok(), w + ": the planner wrote a plan without a fingerprint");
}

// An envelope the core built is one its own envelope validation takes.
inline void check_written_envelope(std::string_view envelope, const char* who) {
  auto v = api::validate_coordinator_data_plan_envelope_json(envelope);
  if (!v.ok()) broken(std::string(who) + ": a built envelope fails its own validation: " + v.error().message());
}

}  // namespace fuzzdoc
