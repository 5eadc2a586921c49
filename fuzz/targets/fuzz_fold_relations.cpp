// A fold set and a relation table from one input, separated by the byte
// 0x00: the leakage check, agreeing with each document's own validation.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  g_input = all;
  auto d = split(all, 2);
  std::string a = stable([&] { return api::validate_fold_set_against_sample_relations_json(d[0], d[1]); },
                         std::nullopt, "fold set against table");
  std::string vf = stable([&] { return api::validate_fold_set_json(d[0]); }, d[0], "fold set");
  std::string vt = stable([&] { return api::validate_sample_relation_table_json(d[1]); }, d[1], "table");
  if (!is_ok(vf)) {
    require(a == vf, "the check and the fold set fail differently: " + a + " vs " + vf);
  } else if (!is_ok(vt)) {
    require(a == vt, "the check and the table fail differently: " + a + " vs " + vt);
  }
  return 0;
}
