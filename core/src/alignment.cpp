/*
 * Reads a fusion policy's alignment mode, defaulting to Inner, and builds the metadata object that
 * records the inputs, the output and the mode. The mode's name on output comes from
 * json::enum_name, the inverse of the lookup used on input.
 */
#include "nomvik_data/alignment.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

Result<AlignmentMode> alignment_mode_from_fusion(const std::optional<json::Value>& policy) {
  // No policy at all and a policy without an `alignment` member both mean Inner.
  if (!policy) return AlignmentMode::Inner;
  const json::Value* member = policy->find("alignment");
  if (member == nullptr) return AlignmentMode::Inner;
  const auto& names = json::EnumInfo<AlignmentMode>::names;
  std::size_t idx = 0;
  // An empty error string means success, with idx set to the matched position in names.
  std::string error = json::enum_index_from_value(*member, names.data(), names.size(), idx);
  if (!error.empty()) return DataError::validation("invalid fusion alignment policy: " + error);
  // The cast takes the position in EnumInfo names as the enumerator's value.
  return static_cast<AlignmentMode>(idx);
}

Result<json::Object> alignment_metadata(std::vector<std::string> inputs, std::string output, AlignmentMode mode) {
  json::Array names;
  names.reserve(inputs.size());
  // inputs is taken by value, so each name is moved rather than copied.
  for (auto& name : inputs) names.emplace_back(std::move(name));
  json::Object metadata;
  metadata.emplace("inputs", json::Value(std::move(names)));
  metadata.emplace("output", json::Value(std::move(output)));
  metadata.emplace("alignment", json::Value(json::enum_name(mode)));
  return metadata;
}

}  // namespace nomvik_data
