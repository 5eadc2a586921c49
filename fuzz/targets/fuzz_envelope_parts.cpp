// Building an envelope from a schema, a plan and (when a third document is
// given) a relation table, separated by the byte 0x00; what is built must
// pass the envelope's own reading and validation.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  g_input = all;
  std::size_t parts = 1;
  for (char c : all) parts += c == '\0';
  auto d = split(all, 3);
  std::optional<std::string_view> table;
  if (parts >= 3) table = d[2];
  std::string e = stable([&] { return api::build_coordinator_data_plan_envelope_json(d[0], d[1], table); },
                         std::nullopt, "envelope");
  std::string vs = stable([&] { return api::validate_dataset_schema_json(d[0]); }, d[0], "schema");
  std::string vp = stable([&] { return api::validate_data_plan_json(d[1]); }, d[1], "data plan");
  if (!is_ok(vs)) {
    require(e == vs, "the envelope and the schema fail differently: " + e + " vs " + vs);
  } else if (!is_ok(vp)) {
    require(e == vp, "the envelope and the plan fail differently: " + e + " vs " + vp);
  }
  if (is_ok(e)) check_written_envelope(output(e), "envelope");
  return 0;
}
