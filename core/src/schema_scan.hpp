// The optimistic first pass over a dataset schema document.
//
// Valid schemas are by far the most common input, and judging one needs
// little of what the exact reader builds: the free-form members (source
// "schema" and "tags", group and fold "metadata", allowed values) are only
// checked for syntax, and the rules look at names, identifiers, counts and
// coordinate values that can all be judged where they stand in the text. The
// pass reads the document in place and answers only "surely valid". Anything
// it does not follow (escapes, records given as arrays, members it does not
// know, enumerations in object form, repeated keys, exponents, long numbers,
// deep nesting) and every fault make it answer "not known"; the caller then
// runs the exact reader and validation from the start, which give the
// verdict and the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nomvik_data/second_thread.hpp"

namespace nomvik_data {

// True only when the exact reading and validation of `text` as a dataset
// schema succeeds.
bool dataset_schema_surely_valid(std::string_view text);

// The schema's fingerprint when the first pass finds it valid (the
// canonical text is then written from the document itself), else nullopt.
// `two_threads_from`: from what size of text the pass is split between two
// threads (tests split small texts).
std::optional<std::string> dataset_schema_fingerprint_if_valid(
    std::string_view text,
    std::size_t two_threads_from = threads::second_thread_from(threads::Job::SchemaText));

}  // namespace nomvik_data
