// A dataset schema: validation and fingerprint, then the schema in a plan
// and in an envelope with the example's other documents.
#include "../../core/src/schema_scan.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/model_json.hpp"
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_dataset_schema_json(text); }, text, "schema");
  std::string f = stable([&] { return api::dataset_schema_fingerprint_json(text); }, text, "schema fingerprint");
  check_agree(v, f, "schema");
  // The first pass says "valid" only where the exact reader and the rules do.
  if (nd::dataset_schema_surely_valid(text)) {
    const nd::Result<nd::DatasetSchema> schema = nd::json::read_document<nd::DatasetSchema>(text);
    require(schema.ok() && schema.value().validate().ok(), "the first pass finds a faulty schema valid");
    // Its fingerprint, written from the document as it reads, is the exact one.
    if (std::optional<std::string> digest = nd::dataset_schema_fingerprint_if_valid(text)) {
      const nd::Result<std::string> exact = nd::schema_fingerprint_of_read(schema.value());
      require(exact.ok() && exact.value() == *digest, "the first pass's fingerprint differs from the exact one");
    }
  } else {
    require(!nd::dataset_schema_fingerprint_if_valid(text), "a fingerprint from the first pass of a schema it doubts");
  }
  if (!is_ok(v)) return 0;
  std::string p = stable([&] { return api::plan_model_input_json(text, x.model_input, x.registry, x.request); },
                         std::nullopt, "plan with the schema");
  if (is_ok(p)) check_written_plan(output(p), "plan with the schema");
  std::string e = stable([&] { return api::build_coordinator_data_plan_envelope_json(text, x.plan, x.relations); },
                         std::nullopt, "envelope with the schema");
  if (is_ok(e)) check_written_envelope(output(e), "envelope with the schema");
  return 0;
}
