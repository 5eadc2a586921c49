// DataError: the single error type of the core library, and Result<T>, the
// value-or-error that every core operation returns. The core never throws for
// bad input; it stops at the first failure and returns it.
//
// Cost: a success holds no error and allocates nothing for one; a failure holds
// its message, place and context. DataError and Result are values, thread-safe
// like any value: shared for reading, not while changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvik_data/json_value.hpp"
#include "nomvik_data/path.hpp"

namespace nomvik_data {

// A JSON reader or writer error. line == 0 means the position is unknown
// (for example a document converted from a generic value).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // With a known position: the byte of the text that line and column name
  // (0 for an empty text).
  std::size_t offset = 0;
  // The member or element the reader was in when it stopped, when known.
  std::optional<JsonPath> path;
  // A value read from a columnar table is placed by its row (counted from 0
  // across the whole table) and its column instead of a line: set
  // `column_name` and the message ends " at row {row} column `{name}`".
  std::uint64_t row = 0;
  std::string column_name = {};

  // "{message} at line {line} column {column}", "{message} at row {row}
  // column `{name}`", or the bare message.
  std::string display() const;
  // The display text after a prefix, built in one piece.
  std::string display_after(std::string_view prefix) const;
};

struct DataErrorDescriptor {
  std::string category;
  std::string code;
  std::string severity;
  std::string message;
  std::string remediation_hint;
  json::Object context;
};

class DataError {
 public:
  enum class Kind : std::uint8_t {
    InvalidIdentifier,
    Validation,
    FingerprintMismatch,
    UnknownHandle,
    RelationBoundaryViolation,
    IncompatibleReducer,
    SignalTypeMismatch,
    Serialization,
  };

  static DataError invalid_identifier(std::string value, const char* reason);
  static DataError validation(std::string message);
  static DataError fingerprint_mismatch(const char* kind, std::string expected, std::string actual);
  static DataError unknown_handle(const char* kind, std::uint64_t handle);
  static DataError relation_boundary_violation(const char* kind, std::string detail);
  static DataError incompatible_reducer(const char* reducer, const char* task);
  static DataError signal_type_mismatch(const char* expected, const char* actual);
  static DataError serialization(JsonError error);

  Kind kind() const { return kind_; }
  // The display text, e.g. "data contract validation failed: {message}".
  std::string message() const;
  const char* category() const;
  const char* code() const;
  const char* remediation_hint() const;
  json::Object context() const;
  DataErrorDescriptor descriptor() const;

  // Field access for callers that inspect an error.
  const std::string& text() const { return text_; }          // value / message / expected / detail
  const std::string& text2() const { return text2_; }        // actual
  const char* static_text() const { return static1_; }       // reason / kind / reducer / expected
  const char* static_text2() const { return static2_; }      // task / actual
  std::uint64_t handle() const { return handle_; }
  const JsonError& json_error() const { return json_; }

  // Where the error is, as data: the place in the document it is about (no
  // value where no single place is meant), and for a reading error the byte
  // of the text where the reader stopped. The display text never shows them.
  const std::optional<JsonPath>& path() const { return path_; }
  std::optional<std::size_t> offset() const;
  // The error placed at `steps` below where it is now (below the root when
  // it had no place): `.at({"rows", 5, "group_id"})`.
  DataError at(const JsonPath& steps) &&;
  // The error of a part placed inside the document holding that part:
  // `prefix` leads from the document to the part. An error with no place of
  // its own is about the whole part.
  DataError within(const JsonPath& prefix) &&;

 private:
  explicit DataError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string text2_;
  const char* static1_ = "";
  const char* static2_ = "";
  std::uint64_t handle_ = 0;
  JsonError json_;
  std::optional<JsonPath> path_;
};

// The JSON text of a descriptor: the six members in their fixed order.
std::string descriptor_json(const DataErrorDescriptor& d);
// A descriptor's context alone, compact.
std::string context_json(const json::Object& context);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(DataError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const DataError& error() const& { return std::get<1>(v_); }
  DataError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DataError> v_;
};

// Result of an operation with no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(DataError error) : e_(std::move(error)) {}
  static Status success() { return {}; }
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const DataError& error() const& { return *e_; }
  DataError&& error() && { return std::move(*e_); }

 private:
  std::optional<DataError> e_;
};

inline Status ok_status() { return {}; }

// Propagate the error of a Status or Result expression.
#define NVD_TRY(expr)                                      \
  do {                                                     \
    auto nvd_try_status_ = (expr);                         \
    if (!nvd_try_status_.ok()) return std::move(nvd_try_status_).error(); \
  } while (0)

// The same, placing the error inside a part first (DataError::within).
#define NVD_TRY_WITHIN(expr, ...)                          \
  do {                                                     \
    auto nvd_try_status_ = (expr);                         \
    if (!nvd_try_status_.ok()) return std::move(nvd_try_status_).error().within({__VA_ARGS__}); \
  } while (0)

#define NVD_CONCAT_INNER(a, b) a##b
#define NVD_CONCAT(a, b) NVD_CONCAT_INNER(a, b)
// Bind the value of a Result expression to a declaration, or propagate its error.
#define NVD_ASSIGN(decl, expr) NVD_ASSIGN_IMPL(NVD_CONCAT(nvd_res_, __LINE__), decl, expr)
#define NVD_ASSIGN_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).error();            \
  decl = std::move(tmp).value()

}  // namespace nomvik_data
