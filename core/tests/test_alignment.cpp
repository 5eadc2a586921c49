// Alignment modes from fusion policies, and the align step's metadata.
#include "nomvik_data/alignment.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

// Parses a fixture policy; a fixture that is not JSON is recorded as a failed check carrying its
// own text.
std::optional<json::Value> policy(const char* text) {
  auto v = json::parse_value(text);
  CHECK_MSG(v.ok(), std::string("fixture is JSON: ") + text);
  return v.value();
}

}  // namespace

int main() {
  struct ModeCase {
    const char* policy;  // nullptr: no policy
    nd::AlignmentMode mode;
  };
  // Anything without an alignment member, even an array at the top, gives Inner. A single-key map
  // whose value is null names a mode just as the string does.
  const ModeCase modes[] = {
      {nullptr, nd::AlignmentMode::Inner},
      {"{}", nd::AlignmentMode::Inner},
      {R"({"weights":[1,2]})", nd::AlignmentMode::Inner},
      {"[1]", nd::AlignmentMode::Inner},
      {R"({"alignment":"outer"})", nd::AlignmentMode::Outer},
      {R"({"alignment":"left"})", nd::AlignmentMode::Left},
      {R"({"alignment":{"left":null}})", nd::AlignmentMode::Left},
  };
  for (const auto& c : modes) {
    // A null fixture pointer passes std::nullopt, the case of no policy at all.
    auto r = nd::alignment_mode_from_fusion(c.policy ? policy(c.policy) : std::nullopt);
    CHECK_MSG(r.ok() && r.value() == c.mode, std::string("mode of ") + (c.policy ? c.policy : "no policy"));
  }

  struct ErrorCase {
    const char* policy;
    const char* message;
  };
  // Only a string or a map with exactly one key is accepted, an unknown name is reported the same
  // way in either form, and the map's value must be null.
  const ErrorCase errors[] = {
      {R"({"alignment":"diagonal"})",
       "unknown variant `diagonal`, expected one of `inner`, `left`, `outer`"},
      {R"({"alignment":null})", "invalid type: null, expected string or map"},
      {R"({"alignment":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"alignment":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"alignment":["left"]})", "invalid type: sequence, expected string or map"},
      {R"({"alignment":{}})", "invalid value: map, expected map with a single key"},
      {R"({"alignment":{"left":null,"outer":null}})", "invalid value: map, expected map with a single key"},
      {R"({"alignment":{"left":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"alignment":{"up":null}})", "unknown variant `up`, expected one of `inner`, `left`, `outer`"},
  };
  for (const auto& c : errors) {
    auto r = nd::alignment_mode_from_fusion(policy(c.policy));
    CHECK_MSG(!r.ok(), std::string("rejects ") + c.policy);
    if (!r.ok()) {
      // Every message is the common prefix plus the fusion alignment wording, and every code is
      // data_contract_validation.
      CHECK_EQ(r.error().message(),
               std::string("data contract validation failed: invalid fusion alignment policy: ") + c.message, c.policy);
      CHECK_EQ(std::string(r.error().code()), std::string("data_contract_validation"), c.policy);
    }
  }

  // Inputs are written in the order given, b before a, not sorted.
  auto meta = nd::alignment_metadata({"b", "a"}, "step:align:0", nd::AlignmentMode::Left);
  CHECK(meta.ok());
  CHECK_EQ(json::to_json(json::Value(meta.value())),
           std::string(R"({"alignment":"left","inputs":["b","a"],"output":"step:align:0"})"), "alignment metadata");

  return test_summary();
}
