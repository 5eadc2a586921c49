// The coordinator data-plan envelope's rules: its validation, and its
// construction from a schema, a plan and an optional relation table.
#include "nomvik_data/coordinator.hpp"
#include "nomvik_data/coordinator_json.hpp"

#include <string>
#include <utility>

#include "coordinator_internal.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/relation_checks.hpp"

namespace nomvik_data {

namespace {

Status validate_envelope(const CoordinatorDataPlanEnvelope& envelope, bool check_relations);

}  // namespace

namespace coordinator_internal {

// Every lookup goes through indexes built once: a plan or table may name
// thousands of sources and hundreds of thousands of rows.
ViewIndex index_sources(const DatasetSchema& schema) {
  ViewIndex sources(schema.sources.size());
  for (std::size_t k = 0; k < schema.sources.size(); ++k) sources.insert(schema.sources[k].id.view(), k);
  return sources;
}

Status check_plan_sources(const ViewIndex& sources, const DataPlan& plan) {
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    const DataPlanStep& step = plan.steps[k];
    if (step.source_id && !sources.contains(step.source_id->view()))
      return DataError::validation("plan references undeclared source `" + step.source_id->str() + "`")
          .at({"steps", k, "source_id"});
  }
  return ok_status();
}

ViewIndex index_samples(const DatasetSchema& schema) {
  ViewIndex samples(schema.sample_ids.size());
  for (std::size_t k = 0; k < schema.sample_ids.size(); ++k) samples.insert(schema.sample_ids[k].view(), k);
  return samples;
}

// The rules of a row against the schema that look at the row alone (an
// augmented row's origin needs the other rows).
Status check_row_alone(const DatasetSchema& schema, const ViewIndex& sources, const ViewIndex& samples,
                       const SampleRelation& row) {
  if (!row.augmented && !samples.contains(row.sample_id.view()))
    return DataError::validation("relation references undeclared sample `" + row.sample_id.str() + "`")
        .at({"sample_id"});
  const bool source_undeclared = row.source_id && !sources.contains(row.source_id->view());
  if (source_undeclared || (row.target_id && schema.targets.find(row.target_id->view()) == schema.targets.end()))
    return DataError::validation("relation references undeclared source or target")
        .at({source_undeclared ? "source_id" : "target_id"});
  return ok_status();
}

// The rows of a validated table against the schema, in row order.
Status check_rows(const DatasetSchema& schema, const ViewIndex& sources, const std::vector<SampleRelation>& rows,
                  const ViewIndex& row_of) {
  const ViewIndex samples = index_samples(schema);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SampleRelation& row = rows[k];
    NVD_TRY_WITHIN(check_row_alone(schema, sources, samples, row), "rows", k);
    if (row.augmented) {
      const std::uint32_t* origin = row.origin_id ? row_of.find(row.origin_id->view()) : nullptr;
      if (!origin || !samples.contains(rows[*origin].sample_id.view()))
        return DataError::validation("augmented relation origin is outside the schema").at({"rows", k, "origin_id"});
    }
  }
  return ok_status();
}

// The envelope from its checked parts: the fingerprints computed, the
// members set, the envelope's own rules run.
Result<CoordinatorDataPlanEnvelope> assemble_envelope(Result<std::string> schema_fingerprint, DataPlan plan,
                                                      std::optional<CoordinatorRelationSet> relations,
                                                      std::optional<std::string> relation_fingerprint) {
  NVD_ASSIGN(std::string schema_fp, std::move(schema_fingerprint));
  NVD_ASSIGN(std::string plan_fp, data_plan_fingerprint(plan));
  CoordinatorDataPlanEnvelope envelope;
  envelope.schema_version = 1;
  envelope.schema_fingerprint = std::move(schema_fp);
  envelope.plan_fingerprint = std::move(plan_fp);
  envelope.relation_fingerprint = std::move(relation_fingerprint);
  envelope.coordinator_relations = std::move(relations);
  envelope.plan = std::move(plan);
  // The relation set cannot fail its rules: converted from a valid table,
  // its records are observation units with unique observation ids, no
  // weights and no components. Its check, the costliest of the envelope's
  // rules, is the one left out.
  NVD_TRY(validate_envelope(envelope, /*check_relations=*/false));
  return envelope;
}

}  // namespace coordinator_internal

using namespace coordinator_internal;

// ---------------------------------------------------------------------------
// Coordinator data-plan envelope

Result<CoordinatorDataPlanEnvelope> CoordinatorDataPlanEnvelope::from_parts(const DatasetSchema& schema, DataPlan plan,
                                                                            const SampleRelationTable* sample_relations,
                                                                            bool parts_validated) {
  if (!parts_validated) NVD_TRY(schema.validate());
  const ViewIndex sources = index_sources(schema);
  NVD_TRY(check_plan_sources(sources, plan));
  if (!sample_relations)
    return assemble_envelope(nomvik_data::schema_fingerprint(schema), std::move(plan), std::nullopt, std::nullopt);

  const SampleRelationTable& table = *sample_relations;
  if (!parts_validated) NVD_TRY(table.validate());
  const ViewIndex row_of = index_rows(table.rows);
  NVD_TRY(check_rows(schema, sources, table.rows, row_of));
  NVD_ASSIGN(std::string relation_fp, sample_relation_fingerprint_of_valid(table));
  NVD_ASSIGN(CoordinatorRelationSet relations, units_in_observation_order(table.rows, row_of));
  return assemble_envelope(nomvik_data::schema_fingerprint(schema), std::move(plan), std::move(relations),
                           std::move(relation_fp));
}

Status CoordinatorDataPlanEnvelope::validate() const { return validate_envelope(*this, /*check_relations=*/true); }

namespace {

Status validate_envelope(const CoordinatorDataPlanEnvelope& envelope, bool check_relations) {
  [[maybe_unused]] const auto& [schema_version, schema_fingerprint, plan_fingerprint, relation_fingerprint, data_content_fingerprint,
               target_content_fingerprint, plan, coordinator_relations, predict_cohort, metadata] = envelope;
  if (schema_version != 1 && schema_version != 2)
    return fail("coordinator data-plan envelope uses unsupported schema_version " + std::to_string(schema_version) +
                ", expected 1")
        .at({"schema_version"});
  if (schema_version == 1) {
    if (predict_cohort) return fail("envelope V1 cannot carry predict_cohort").at({"predict_cohort"});
  } else {
    if (!predict_cohort) return fail("envelope V2 requires predict_cohort").at({"predict_cohort"});
    NVD_TRY_WITHIN(predict_cohort->validate(), "predict_cohort");
    if (predict_cohort->role == PredictCohortRole::ExternalTest) {
      if (!coordinator_relations)
        return fail("external_test requires coordinator_relations").at({"coordinator_relations"});
      if (Status disjoint = predict_cohort->validate_disjoint(*coordinator_relations); !disjoint) {
        // Placed by its own rules: the training relations' (whose places
        // start at their records) or the cohort's.
        DataError e = std::move(disjoint).error();
        const bool training = e.path() && !e.path()->steps.empty() && e.path()->steps.front().name == "records";
        return std::move(e).within({training ? "coordinator_relations" : "predict_cohort"});
      }
    }
  }
  NVD_TRY_WITHIN(validate_fingerprint("schema", schema_fingerprint), "schema_fingerprint");
  NVD_TRY_WITHIN(validate_fingerprint("plan", plan_fingerprint), "plan_fingerprint");
  NVD_TRY_WITHIN(plan.validate(), "plan");
  NVD_ASSIGN(std::string recomputed, data_plan_fingerprint(plan));
  if (recomputed != plan_fingerprint)
    return DataError::fingerprint_mismatch("plan", plan_fingerprint, recomputed).at({"plan_fingerprint"});
  if (coordinator_relations && check_relations)
    NVD_TRY_WITHIN(coordinator_relations->validate(), "coordinator_relations");
  if (relation_fingerprint) {
    NVD_TRY_WITHIN(validate_fingerprint("relation", *relation_fingerprint), "relation_fingerprint");
    if (!coordinator_relations)
      return fail("relation_fingerprint requires coordinator_relations").at({"coordinator_relations"});
  }
  if (data_content_fingerprint)
    NVD_TRY_WITHIN(validate_fingerprint("data content", *data_content_fingerprint), "data_content_fingerprint");
  if (target_content_fingerprint)
    NVD_TRY_WITHIN(validate_fingerprint("target content", *target_content_fingerprint), "target_content_fingerprint");
  return ok_status();
}

}  // namespace

}  // namespace nomvik_data
