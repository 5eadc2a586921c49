// A sample relation table: validation and fingerprint, the example fold set
// checked against it, and an envelope carrying it.
#include "../../core/src/relation_scan.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/relation.hpp"
#include "../fuzz_documents.hpp"

using namespace fuzzdoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;
  const Fixtures& x = fixtures();
  std::string v = stable([&] { return api::validate_sample_relation_table_json(text); }, text, "relation table");
  std::string f =
      stable([&] { return api::sample_relation_table_fingerprint_json(text); }, text, "relation table fingerprint");
  check_agree(v, f, "relation table");
  // The first pass says "valid", on one thread or with the rows split at
  // the middle, only where the exact reader and the rules do.
  if (nd::relation_table_surely_valid(text, size + 1) || nd::relation_table_surely_valid(text, 0))
    require(nd::read_and_validate_sample_relation_table(text).ok(), "the first pass finds a faulty table valid");
  // Its fingerprint, from row texts written straight from the document, is
  // the exact reader's.
  for (std::size_t from : {size + 1, std::size_t{0}}) {
    if (std::optional<std::string> digest = nd::relation_table_fingerprint_if_valid(text, from)) {
      const nd::Result<std::string> exact = nd::sample_relation_fingerprint_of_document(text);
      require(exact.ok() && exact.value() == *digest, "the first pass's fingerprint differs from the exact one");
    }
  }
  // The fold set is read first; a reading failure of the table is the
  // table's own.
  std::string a = stable([&] { return api::validate_fold_set_against_sample_relations_json(x.fold_set, text); },
                         text, "fold set against the table");
  if (!is_ok(v)) {
    require(!is_ok(a), "a fold set checks out against a table that fails validation");
    return 0;
  }
  std::string e = stable([&] { return api::build_coordinator_data_plan_envelope_json(x.schema, x.plan, text); },
                         std::nullopt, "envelope with the table");
  if (is_ok(e)) check_written_envelope(output(e), "envelope with the table");
  return 0;
}
