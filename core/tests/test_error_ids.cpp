// Identifiers (grammar, order) and DataError (texts, codes, descriptors),
// including the variants no exported function raises.
#include <algorithm>
#include <string>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// Maps an identifier text to "ok" when validate_identifier accepts it, and otherwise to the static
// text of the refusal. A table of cases can then compare one string per input instead of
// inspecting a Status.
std::string reason_of(const std::string& text) {
  nd::Status s = nd::validate_identifier(text);
  if (s.ok()) return "ok";
  return s.error().static_text();
}

// Renders the whole descriptor of an error as JSON text, so it can be compared against one
// expected string.
std::string descriptor_text(const nd::DataError& e) { return nd::descriptor_json(e.descriptor()); }

}  // namespace

int main() {
  // ---- the identifier grammar, in the order its checks run
  const std::string letters128(128, 'a');
  // This text is one byte over the 128-byte limit that letters128 meets exactly.
  const std::string letters129(129, 'a');
  std::string spaced129(129, 'a');
  // The space at index 5 would also be refused as a character. The table still expects the length
  // reason, so the length check must come before the character check.
  spaced129[5] = ' ';
  struct IdCase {
    std::string text;
    std::string reason;
  };
  // The rows follow the order of the checks: empty text first, then length, then characters. A
  // two-byte non-ASCII sequence, a space, a slash, a colon and an embedded NUL are refused. Lone
  // "-", ".", "_", ".." and a lone digit are accepted.
  const IdCase ids[] = {
      {"", "identifier is empty"},
      {"a", "ok"},
      {letters128, "ok"},
      {letters129, "identifier is longer than 128 bytes"},
      {spaced129, "identifier is longer than 128 bytes"},
      {"\xC3\xA9", "identifier contains unsupported characters"},
      {"a b", "identifier contains unsupported characters"},
      {" a", "identifier contains unsupported characters"},
      {"a/b", "identifier contains unsupported characters"},
      {"a:b", "identifier contains unsupported characters"},
      {std::string("a\0b", 3), "identifier contains unsupported characters"},
      {"-", "ok"},
      {".", "ok"},
      {"_", "ok"},
      {"..", "ok"},
      {"0", "ok"},
      {"A-b.c_9", "ok"},
  };
  // The identifier text itself is the label printed if a row fails.
  for (const auto& c : ids) CHECK_EQ(reason_of(c.text), c.reason, "identifier \"" + c.text + "\"");

  {
    // from_string refuses the empty text with the same reason that validate_identifier gives. It
    // also puts the offending value between backticks in the message and under "value" in the
    // context.
    auto e = nd::SampleId::from_string("");
    CHECK(!e.ok());
    CHECK_EQ(e.error().message(), std::string("invalid identifier ``: identifier is empty"), "empty identifier text");
    // Context members come out in key order ("reason" before "value"), as in every context table
    // below.
    CHECK_EQ(json::to_json(json::Value(e.error().context())),
             std::string(R"({"reason":"identifier is empty","value":""})"), "empty identifier context");
    CHECK_EQ(std::string(e.error().category()), std::string("validation"), "identifier category");
  }

  // ---- byte order of identifiers
  {
    std::vector<nd::SampleId> v;
    // fixed_id builds each SampleId from a literal, and the sort uses SampleId's own ordering.
    for (const char* t : {"b", "B", "_", "a.b", "ab", "a"}) v.push_back(nd::fixed_id<nd::SampleId>(t));
    std::sort(v.begin(), v.end());
    std::string joined;
    for (const auto& id : v) joined += id.str() + " ";
    // The expected order is plain byte order. 'B' sorts before '_', which sorts before the
    // lowercase letters. "a" comes before its longer extensions, and "a.b" before "ab" because '.'
    // sorts below 'b'.
    CHECK_EQ(joined, std::string("B _ a a.b ab b "), "identifier order");
    // Identifiers are compared case-sensitively, so texts differing only in case are distinct.
    CHECK(nd::fixed_id<nd::SampleId>("Sample") != nd::fixed_id<nd::SampleId>("sample"));
  }

  // ---- every variant: display text, category, code and context
  struct ErrorCase {
    // Each row holds one error built by a DataError factory, with its expected display text,
    // category, code and context written as JSON.
    nd::DataError error;
    const char* message;
    const char* category;
    const char* code;
    const char* context;
  };
  const ErrorCase errors[] = {
      {nd::DataError::validation("dataset id must not be empty"),
       "data contract validation failed: dataset id must not be empty", "data", "data_contract_validation",
       R"({"detail":"dataset id must not be empty"})"},
      {nd::DataError::invalid_identifier("", "identifier is empty"), "invalid identifier ``: identifier is empty",
       "validation", "invalid_identifier", R"({"reason":"identifier is empty","value":""})"},
      {nd::DataError::fingerprint_mismatch("plan", "aa", "bb"), "plan fingerprint mismatch: expected aa, actual bb",
       "compatibility", "fingerprint_mismatch", R"({"actual":"bb","expected":"aa","kind":"plan"})"},
      {nd::DataError::unknown_handle("view", 42), "unknown view handle `42`", "runtime", "unknown_handle",
       R"({"handle":42,"kind":"view"})"},
      {nd::DataError::relation_boundary_violation("group", "g1 leaks"), "relation boundary violation (group): g1 leaks",
       "data", "relation_boundary_violation", R"({"detail":"g1 leaks","kind":"group"})"},
      {nd::DataError::incompatible_reducer("vote", "regression"),
       "aggregation reducer `vote` is incompatible with a regression task", "data", "incompatible_reducer",
       R"({"reducer":"vote","task":"regression"})"},
      {nd::DataError::signal_type_mismatch("absorbance", "reflectance"),
       "signal type mismatch: expected absorbance, actual reflectance", "compatibility", "signal_type_mismatch",
       R"({"actual":"reflectance","expected":"absorbance"})"},
      {nd::DataError::serialization(nd::JsonError{"EOF while parsing a value", 1, 0}),
       "serialization error: EOF while parsing a value at line 1 column 0", "compatibility", "serialization_error",
       R"({"detail":"EOF while parsing a value at line 1 column 0"})"},
  };
  for (const auto& c : errors) {
    const nd::DataError& e = c.error;
    CHECK_EQ(e.message(), std::string(c.message), c.message);
    CHECK_EQ(std::string(e.category()), std::string(c.category), c.message);
    CHECK_EQ(std::string(e.code()), std::string(c.code), c.message);
    CHECK_EQ(json::to_json(json::Value(e.context())), std::string(c.context), c.message);
    // The descriptor repeats message() and remediation_hint(), with severity "error" for every
    // variant in the table.
    nd::DataErrorDescriptor d = e.descriptor();
    CHECK_EQ(d.severity, std::string("error"), c.message);
    CHECK_EQ(d.message, std::string(c.message), c.message);
    CHECK_EQ(d.remediation_hint, std::string(e.remediation_hint()), c.message);
    // Six members in their fixed order, whatever the variant.
    std::string expected = std::string(R"({"category":")") + c.category + R"(","code":")" + c.code +
                           R"(","severity":"error","message":)" + json::write_document(std::string(c.message)) +
                           R"(,"remediation_hint":)" + json::write_document(d.remediation_hint) +
                           R"(,"context":)" + c.context + "}";
    // The message and the hint go through write_document so their quoting and escapes match the
    // descriptor's. The context is spliced in raw because it is already JSON text.
    CHECK_EQ(descriptor_text(e), expected, c.message);
  }
  // The loop only compares each hint against itself, so this pins the exact text of one hint.
  CHECK_EQ(std::string(nd::DataError::unknown_handle("view", 1).remediation_hint()),
           std::string("Use a live handle returned by materialize/make_view; released or never-issued handles cannot be "
                       "reused."),
           "unknown handle hint");
  // The process exit status is whatever test_summary returns.
  return test_summary();
}
