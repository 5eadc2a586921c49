// The optimistic first pass over a sample relation table document.
//
// Valid tables are by far the most common input, and judging one needs
// little of what the exact reader builds: the rules look at four
// identifiers, two flags and the augmentation of each row, never at the
// contents of `metadata` (only that it is a well-formed object). The pass
// reads the document in place, identifiers as views into the text, on two
// threads for a large table, and answers only "surely valid". Anything it
// does not follow (escapes in names or identifiers, unknown members, records
// given as arrays, exponents, deep nesting) and every fault make it answer
// "not known", and the caller then runs the exact reader from the start,
// which gives the verdict, message and position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/relation_checks.hpp"

namespace nomvik_data {

// True only when the exact reading and validation of `text` as a sample
// relation table succeeds. `two_threads_from`: from what size of text the
// halves of the row array are read on two threads.
bool relation_table_surely_valid(std::string_view text, std::size_t two_threads_from);
bool relation_table_surely_valid(std::string_view text);

// The fold set document read and validated, then checked against the table
// document `text`: the verdict and message of reading the fold set, then the
// table, then checking one against the other. When the first pass finds the
// table valid, the check reads the rows the pass kept.
Status fold_set_against_table(std::string_view fold_set_json, std::string_view text);

// The table's fingerprint when the first pass finds it valid (the canonical
// row texts are then written from the text itself), else nullopt.
std::optional<std::string> relation_table_fingerprint_if_valid(std::string_view text, std::size_t two_threads_from);
std::optional<std::string> relation_table_fingerprint_if_valid(std::string_view text);

}  // namespace nomvik_data
