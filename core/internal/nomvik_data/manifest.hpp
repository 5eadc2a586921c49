// The contract manifest: a fixed description of the library's exported
// surface (the contract documents it knows and their versions, its
// capabilities, the names its operations are exported under by the Python
// module and by the two sibling bindings, and one shared fixture value), so a
// caller can discover what this build offers without probing it.
#pragma once

#include "nomvik_data/json_value.hpp"

namespace nomvik_data {

// Built afresh on every call as a generic JSON object, so its members at every
// level come out in ascending byte order of their names when written.
json::Value contract_manifest();

}  // namespace nomvik_data
