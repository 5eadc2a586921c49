// Sample relation tables read from Arrow record batches (a dataframe, a
// Parquet reader, a query result): the same reading rules, table rules, fold
// checks, fingerprint and JSON form as a table document, without the JSON.
//
// One column per member of SampleRelation, named as the JSON member; other
// columns are ignored. Identifier columns hold strings (plain, large, view or
// dictionary-encoded); `augmented` and `excluded` are booleans (null: false);
// `metadata` holds a JSON object as text (null: empty); `tags` is a list or
// large list of strings (null: empty); `augmentation` is a struct of
// `transform_id`, `params_fingerprint` and `metadata` (text). A column of the
// Arrow null type reads as all nulls.
//
// The columns are judged before any row; then every row is judged as the
// JSON reader judges the same value in the same member, its errors placed
// " at row {i} column `{name}`" (rows counted from 0, plus `row_offset`).
// A producer's arrays are checked for structure (buffer and child counts,
// offsets, view and dictionary ranges) before any value is read: a malformed
// array is refused, never read out of bounds.
//
// Not thread-safe; nothing here is shared between calls.
//
// Cost: the columns are checked once, then every row is read once (a large
// table on two threads, started and joined within the call); the records read
// are held only by the calls that return them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/arrow_abi.hpp"
#include "nomvik_data/error.hpp"

namespace nomvik_data::arrow {

// A table taken over from a producer: its schema and all its record
// batches, released together when the table goes. Views taken into the
// buffers stay valid while it lives.
class RelationBatches {
 public:
  // Takes over the stream and reads every batch; the stream is released
  // before this returns, on every path (the batches outlive it).
  static Result<RelationBatches> from_stream(ArrowArrayStream* stream);
  // Takes over one record batch (a struct array) and its schema; both are
  // released by the returned value, or before returning on failure.
  static Result<RelationBatches> from_array(ArrowSchema* schema, ArrowArray* array);

  RelationBatches(RelationBatches&& other) noexcept;
  RelationBatches& operator=(RelationBatches&&) = delete;
  RelationBatches(const RelationBatches&) = delete;
  ~RelationBatches();

  const ArrowSchema& schema() const { return schema_; }
  const std::vector<ArrowArray>& batches() const { return batches_; }

 private:
  RelationBatches() = default;
  ArrowSchema schema_{};
  std::vector<ArrowArray> batches_;
};

// The table rules of relation.hpp, after the
// reading rules: the outcome of validate_sample_relation_table_json on the
// same rows as a document.
Status validate_relation_batches(const RelationBatches& table);
// The relation fingerprint of the rows, byte for byte that of the document.
Result<std::string> relation_batches_fingerprint(const RelationBatches& table);
// The fold set document (read and validated first) against the rows.
Status validate_fold_set_against_relation_batches(std::string_view fold_set_json, const RelationBatches& table);
// The table as the compact document {"rows":[...]}, rows in the given order;
// reading rules only, the table rules are not run.
Result<std::string> relation_batches_json(const RelationBatches& table, std::uint64_t row_offset = 0);

// ---- Pieces for callers that split a table over several workers.

// The reading rules and the rules that judge a row alone (check_row_alone),
// row numbers in messages starting at `row_offset`. The cross-row rules
// (duplicates, group conflicts, dangling origins) are not run.
Status check_relation_rows(const RelationBatches& table, std::uint64_t row_offset = 0);
inline constexpr std::string_view kRowsPrefix = "{\"rows\":[";
inline constexpr std::string_view kRowSeparator = ",";
inline constexpr std::string_view kRowsSuffix = "]}";
// Compact texts hold no raw line break, so rows joined by it split back
// into one text per row.
inline constexpr std::string_view kRowLineBreak = "\n";
// The rows' compact texts in the given order joined by `separator`, with
// the reading rules. Each row's text is also its canonical text: the
// relation fingerprint is the digest of kRowsPrefix, the texts of all rows
// ordered by observation id joined by kRowSeparator, and kRowsSuffix.
Result<std::string> relation_rows_json(const RelationBatches& table, std::uint64_t row_offset = 0,
                                       std::string_view separator = kRowSeparator);

}  // namespace nomvik_data::arrow
