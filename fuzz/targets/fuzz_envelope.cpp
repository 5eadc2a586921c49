// A coordinator data-plan envelope: reading (with its version rules) and
// validation.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  stable([&] { return api::validate_coordinator_data_plan_envelope_json(text); }, text, "envelope");
  return 0;
}
