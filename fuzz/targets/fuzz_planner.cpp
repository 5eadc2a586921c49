// The planner with all four documents from the input: schema, model input
// spec, registry and request, separated by the byte 0x00. Then the same
// documents through their own validations, and the plan into an envelope.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  g_input = all;
  auto d = split(all, 4);
  std::string p = stable([&] { return api::plan_model_input_json(d[0], d[1], d[2], d[3]); }, std::nullopt, "plan");
  // The planner reads the documents in a fixed order and stops at the first
  // failure: when a document fails its own validation, the plan fails with
  // that very error if every document before it passed.
  std::string vs = stable([&] { return api::validate_dataset_schema_json(d[0]); }, d[0], "schema");
  std::string vm = stable([&] { return api::validate_model_input_spec_json(d[1]); }, d[1], "model input spec");
  std::string vr = stable([&] { return api::validate_adapter_registry_json(d[2]); }, d[2], "registry");
  if (!is_ok(vs)) {
    require(p == vs, "plan and schema fail differently: " + p + " vs " + vs);
  } else if (!is_ok(vm)) {
    require(p == vm, "plan and model input spec fail differently: " + p + " vs " + vm);
  } else if (!is_ok(vr)) {
    require(p == vr, "plan and registry fail differently: " + p + " vs " + vr);
  }
  if (!is_ok(p)) return 0;
  check_written_plan(output(p), "plan");
  std::string e = stable([&] { return api::build_coordinator_data_plan_envelope_json(d[0], output(p), std::nullopt); },
                         std::nullopt, "envelope over the plan");
  if (is_ok(e)) check_written_envelope(output(e), "envelope over the plan");
  return 0;
}
