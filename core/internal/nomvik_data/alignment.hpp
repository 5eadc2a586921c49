// Alignment of multi-source ports: the mode an align step uses, taken from a
// model's fusion policy, and the metadata the step carries.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"

namespace nomvik_data {

enum class AlignmentMode { Inner, Left, Outer };

// The policy's "alignment" member read as a mode; `inner` when there is no
// policy or it names none. A member that is not a mode is a Validation error
// "invalid fusion alignment policy: {reader message}".
Result<AlignmentMode> alignment_mode_from_fusion(const std::optional<json::Value>& policy);

// {"alignment": mode, "inputs": [...], "output": name}.
Result<json::Object> alignment_metadata(std::vector<std::string> inputs, std::string output, AlignmentMode mode);

}  // namespace nomvik_data

template <>
struct nomvik_data::json::EnumInfo<nomvik_data::AlignmentMode> {
  static constexpr std::string_view name = "AlignmentMode";
  static constexpr std::array<std::string_view, 3> names = {"inner", "left", "outer"};
};
