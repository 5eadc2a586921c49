#include "nomvik_data/api.hpp"

namespace nomvik_data::api {

// ---- dataset schema and builtin catalogs
// ---- model input specs, adapter registries, data plans
// ---- planning
// ---- sample relations, fold sets, fingerprints
// ---- coordinator envelopes and the contract manifest

}  // namespace nomvik_data::api
