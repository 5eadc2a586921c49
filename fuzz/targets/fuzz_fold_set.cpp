// A fold set: validation and fingerprint, then the leakage check against
// the example relation table.
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_fold_set_json(text); }, text, "fold set");
  std::string f = stable([&] { return api::fold_set_fingerprint_json(text); }, text, "fold set fingerprint");
  check_agree(v, f, "fold set");
  std::string a = stable([&] { return api::validate_fold_set_against_sample_relations_json(text, x.relations); },
                         text, "fold set against the table");
  // The fold set is read and validated before the table: a bad fold set
  // fails the same way on its own and against a table.
  if (!is_ok(v)) require(a == v, "a bad fold set fails differently against a table: " + a + " vs " + v);
  return 0;
}
