// A model input spec: validation, then planning the example against it.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_model_input_spec_json(text); }, text, "model input spec");
  // Only a spec that passes its own validation goes on to planning with the fixture schema,
  // registry and request.
  if (!is_ok(v)) return 0;
  std::string p = stable([&] { return api::plan_model_input_json(x.schema, text, x.registry, x.request); },
                         std::nullopt, "plan with the model input spec");
  // A failed plan ends the run without further checks; only a successful plan's written output is
  // checked.
  if (is_ok(p)) check_written_plan(output(p), "plan with the model input spec");
  return 0;
}
