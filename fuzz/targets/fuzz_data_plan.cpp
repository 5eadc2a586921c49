// A data plan: validation and fingerprint, then an envelope over it.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_data_plan_json(text); }, text, "data plan");
  std::string f = stable([&] { return api::data_plan_fingerprint_json(text); }, text, "data plan fingerprint");
  check_agree(v, f, "data plan");
  // A plan that fails its own validation stops here, so the envelope step below only ever sees
  // plans that pass on their own.
  if (!is_ok(v)) return 0;
  // The envelope pairs the fixture schema with the fuzzed plan and passes no relation table.
  std::string e = stable([&] { return api::build_coordinator_data_plan_envelope_json(x.schema, text, std::nullopt); },
                         std::nullopt, "envelope over the plan");
  if (is_ok(e)) check_written_envelope(output(e), "envelope over the plan");
  return 0;
}
