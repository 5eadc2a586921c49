// The JSON forms of the coordinator envelope (written only: reading goes
// through read_coordinator_envelope): the member tables and enumeration names
// the reader and writer are driven by. Internal: only sources that read or
// write these documents include it.
#pragma once

#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/plan_json.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/coordinator_relation_json.hpp"
#include "nomvik_data/predict_cohort_json.hpp"
#include "nomvik_data/coordinator.hpp"

// The envelope doubles as the record its documents are read into (the same
// ten members, taken over unchanged). Its Codec writes only: reading must go
// through read_coordinator_envelope, which applies the version gate.
template <>
struct nomvik_data::json::RecordInfo<nomvik_data::CoordinatorDataPlanEnvelope> {
  using R = nomvik_data::CoordinatorDataPlanEnvelope;
  static constexpr std::string_view name = "CoordinatorEnvelopeWire";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("schema_version", &R::schema_version, kDefault), member("schema_fingerprint", &R::schema_fingerprint),
      member("plan_fingerprint", &R::plan_fingerprint), member("relation_fingerprint", &R::relation_fingerprint),
      member("data_content_fingerprint", &R::data_content_fingerprint, kSkipIfNone),
      member("target_content_fingerprint", &R::target_content_fingerprint, kSkipIfNone), member("plan", &R::plan),
      member("coordinator_relations", &R::coordinator_relations),
      member("predict_cohort", &R::predict_cohort, kSkipIfNone), member("metadata", &R::metadata, kDefault));
};

template <>
struct nomvik_data::json::Codec<nomvik_data::CoordinatorDataPlanEnvelope> {
  static void write(Writer& w, const nomvik_data::CoordinatorDataPlanEnvelope& v) {
    RecordReader<nomvik_data::CoordinatorDataPlanEnvelope>::write(w, v);
  }
};
