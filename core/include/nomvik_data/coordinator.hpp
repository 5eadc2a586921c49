// The coordinator data-plan envelope.
//
// The envelope binds a data plan to the fingerprints of its schema, of itself
// and of the sample relations, together with the relations in coordinator
// form. Version 2 envelopes also carry a predict cohort and are read more
// strictly. Only the plan fingerprint can be recomputed from an envelope; the
// others are checked for their form.
//
// Cost: building an envelope is linear in its relations plus one plan
// fingerprint; the table-document path reads the table once and may write it on
// a second thread it starts and joins. Reading an envelope document is linear
// in its text. Thread-safe in the usual way of values: records share nothing,
// so several threads may read one record at once; a record being changed must
// not be read meanwhile.
#pragma once

#include "nomvik_data/coordinator_relation.hpp"
#include "nomvik_data/predict_cohort.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json_value.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/relation.hpp"

namespace nomvik_data {

// ---------------------------------------------------------------------------
// Coordinator data-plan envelope

struct CoordinatorDataPlanEnvelope {
  std::uint32_t schema_version = 1;  // 1, or 2 with a predict cohort
  std::string schema_fingerprint;
  std::string plan_fingerprint;
  std::optional<std::string> relation_fingerprint;
  std::optional<std::string> data_content_fingerprint;
  std::optional<std::string> target_content_fingerprint;
  DataPlan plan;
  std::optional<CoordinatorRelationSet> coordinator_relations;
  std::optional<PredictCohort> predict_cohort;
  json::Object metadata;

  // A validated version-1 envelope over the plan (moved in): the schema is
  // validated, the plan's sources and the table's rows (when a table is
  // given) are checked against it, and the fingerprints computed. A caller
  // that has itself just validated the schema and the table says so with
  // `parts_validated`, and their own rules are not run again.
  static Result<CoordinatorDataPlanEnvelope> from_parts(const DatasetSchema& schema, DataPlan plan,
                                                        const SampleRelationTable* sample_relations,
                                                        bool parts_validated = false);

  // The envelope's rules, with the plan fingerprint recomputed.
  Status validate() const;
};

// The JSON text of the version-1 envelope over a validated schema and plan
// and a sample relation table document: the bytes json::write_document
// gives for the envelope from_parts builds from the table read and
// validated, and the same first failure (a reading error, then the table's
// verdict, then from_parts' own checks). The table is read in one pass and
// each row written as it is read; a table of `two_threads_from` bytes of
// text or more (by default, the library's threshold for this job) is read on
// the calling thread and written on a second one.
Result<std::string> envelope_json_from_table_document(const DatasetSchema& schema, DataPlan plan,
                                                      std::string_view table_json,
                                                      std::optional<std::size_t> two_threads_from = std::nullopt);

// Reads an envelope document. The text is read into the generic value first,
// so a repeated member name keeps its last occurrence at every depth; the
// version gate then looks at the top-level members, and the value is read
// into the envelope's members. Every failure is a Serialization error; those
// judged on the value carry no position.
Result<CoordinatorDataPlanEnvelope> read_coordinator_envelope(std::string_view text);

}  // namespace nomvik_data
