// Everything a user of the library calls and the records they hold, in one
// include. Including it costs the compile time of all public headers; each of
// them says what its own calls cost and whether they are thread-safe.
#pragma once

#include "nomvik_data/version.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/path.hpp"
#include "nomvik_data/json_value.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/builtin_models.hpp"
#include "nomvik_data/adapter.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/planner.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/coordinator_relation.hpp"
#include "nomvik_data/predict_cohort.hpp"
#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/api.hpp"
#include "nomvik_data/arrow_abi.hpp"
#include "nomvik_data/arrow_relations.hpp"
