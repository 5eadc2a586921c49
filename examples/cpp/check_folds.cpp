// Reads a dataset schema, a sample relation table and a fold set from files,
// validates them, checks that no repetition group or augmentation origin
// crosses a fold, and prints the three fingerprints.
//
//   check_folds schema.json relations.json folds.json
//
// Exit status: 0 when every check passes, 1 when a document breaks a rule
// (the error's code and message on stderr), 2 when a file cannot be read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nomvik_data/api.hpp>

namespace api = nomvik_data::api;

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = std::move(text).str();
  return true;
}

int report(const nomvik_data::DataError& error) {
  std::cerr << "error: " << error.code() << ": " << error.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: check_folds SCHEMA RELATIONS FOLDS\n";
    return 2;
  }
  std::string schema, relations, folds;
  for (auto [path, text] : {std::pair{argv[1], &schema}, {argv[2], &relations}, {argv[3], &folds}}) {
    if (!read_file(path, *text)) {
      std::cerr << "cannot read " << path << "\n";
      return 2;
    }
  }
  std::cout << "nomvik_data " << nomvik_data::kVersion << "\n";

  if (auto s = api::validate_dataset_schema_json(schema); !s) return report(s.error());
  if (auto s = api::validate_sample_relation_table_json(relations); !s) return report(s.error());
  if (auto s = api::validate_fold_set_json(folds); !s) return report(s.error());
  std::cout << "documents valid\n";

  if (auto s = api::validate_fold_set_against_sample_relations_json(folds, relations); !s) return report(s.error());
  std::cout << "folds keep groups and origins apart\n";

  auto schema_fp = api::dataset_schema_fingerprint_json(schema);
  if (!schema_fp) return report(schema_fp.error());
  auto relations_fp = api::sample_relation_table_fingerprint_json(relations);
  if (!relations_fp) return report(relations_fp.error());
  auto folds_fp = api::fold_set_fingerprint_json(folds);
  if (!folds_fp) return report(folds_fp.error());
  std::cout << "schema " << *schema_fp << "\n"
            << "relations " << *relations_fp << "\n"
            << "folds " << *folds_fp << "\n";
  return 0;
}
