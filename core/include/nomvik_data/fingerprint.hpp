// Content fingerprints: the SHA-256 digest, as 64 lower-case hexadecimal
// digits, of a record's canonical JSON encoding. Two records that differ only
// in the order of the lists the encoding sorts get the same fingerprint.
//
// Every fingerprint validates its record first and returns that validation's
// error instead of a fingerprint. The caller's record is never reordered:
// sorting happens on copies (or on orderings of borrowed views).
//
// The canonical bytes are streamed into the digest in chunks of a few KiB, so
// fingerprinting a table of hundreds of thousands of rows never holds its
// whole encoding in memory. The *_canonical_json functions return the same
// bytes as one text, for tests and for callers that want to see them.
//
// Threads: each function works on its own copies and buffers, so calls on
// different threads need no locking; the record passed is only read.
#pragma once

#include <string>

#include "nomvik_data/error.hpp"
#include "nomvik_data/model.hpp"
#include "nomvik_data/plan.hpp"
#include "nomvik_data/relation.hpp"

namespace nomvik_data {

// The schema with sample_ids sorted and its sources, groups and folds sorted
// stably by id (nothing inside them reordered), taken through the generic
// JSON value and back, then written in its declaration order.
Result<std::string> schema_canonical_json(const DatasetSchema& schema);
Result<std::string> schema_fingerprint(const DatasetSchema& schema);
// The same fingerprint and text for a schema that was read from JSON text
// and has passed its validation (neither is checked here): written straight
// from the record, with no copy.
Result<std::string> schema_fingerprint_of_read(const DatasetSchema& schema);
Result<std::string> schema_canonical_json_of_read(const DatasetSchema& schema);

// The plan as it stands (steps and issues keep their order), taken through
// the generic JSON value and back, then written in its declaration order.
Result<std::string> data_plan_canonical_json(const DataPlan& plan);
Result<std::string> data_plan_fingerprint(const DataPlan& plan);
// The same fingerprint for a plan that was read from JSON text and has
// passed its validation (neither is checked here): written straight from
// the record.
Result<std::string> data_plan_fingerprint_of_read(const DataPlan& plan);

// Rows sorted stably by observation id, then sample id, then source id (an
// absent source first); each row in its ordinary compact form; the object
// {"rows":[...]}.
Result<std::string> sample_relation_canonical_json(const SampleRelationTable& table);
Result<std::string> sample_relation_fingerprint(const SampleRelationTable& table);
// The same, for a table the caller has just validated: the table's rules
// are not run again.
Result<std::string> sample_relation_fingerprint_of_valid(const SampleRelationTable& table);
// The same fingerprint straight from a table document: each row is judged
// and written in its compact form as it is read, without holding the rows
// as records. The reading error, else the table's verdict, else the digest.
Result<std::string> sample_relation_fingerprint_of_document(std::string_view text);

// The fold set as a generic JSON value (members in ascending byte order at
// every level), with sample_ids sorted, folds sorted stably by fold id and
// every fold's train and validation lists sorted.
Result<std::string> fold_set_canonical_json(const FoldSet& fold_set);
Result<std::string> fold_set_fingerprint(const FoldSet& fold_set);

}  // namespace nomvik_data
