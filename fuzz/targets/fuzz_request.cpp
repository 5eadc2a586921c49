// A data plan request, read by the planner: the example planned under
// whatever request and policy the input gives.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  // The request is the last document read, so a reading failure is its own
  // and its position must lie inside it.
  std::string p = stable([&] { return api::plan_model_input_json(x.schema, x.model_input, x.registry, text); },
                         text, "plan with the request");
  if (is_ok(p)) check_written_plan(output(p), "plan with the request");
  return 0;
}
