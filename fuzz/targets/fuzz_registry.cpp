// An adapter registry: building and validating it, then planning the
// example with it (the path search over whatever adapters it holds).
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_adapter_registry_json(text); }, text, "registry");
  if (!is_ok(v)) return 0;
  std::string p = stable([&] { return api::plan_model_input_json(x.schema, x.model_input, text, x.request); },
                         std::nullopt, "plan with the registry");
  if (is_ok(p)) check_written_plan(output(p), "plan with the registry");
  return 0;
}
