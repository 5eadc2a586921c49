/*
 * Builds the library's structured errors. Each DataError factory records a Kind plus a few generic
 * slots (texts, static strings, a handle, a JsonError, an optional path), and message() and
 * context() switch on the kind to read those slots back under their meaning. Category, code and
 * remediation hint come from a static table indexed by kind. descriptor() gathers all of these
 * into one record, and descriptor_json() writes it as a JSON object whose members come in a fixed
 * order.
 */
#include "nomvik_data/error.hpp"

#include "nomvik_data/json.hpp"

namespace nomvik_data {

namespace {

// Fixed texts for one error kind, kept as string literals so the table needs no ownership or
// construction at run time.
struct VariantText {
  const char* category;
  const char* code;
  const char* hint;
};

// Indexed by DataError::Kind.
constexpr VariantText kVariants[] = {
    {"validation", "invalid_identifier",
     "Use a non-empty stable identifier that matches the nomvik-data identifier grammar."},
    {"data", "data_contract_validation",
     "Fix the data contract inputs, schema, handles or coordinator request before retrying."},
    {"compatibility", "fingerprint_mismatch",
     "Recompute the fingerprint from the current schema, plan, relations or fitted-adapter parameters, or replay "
     "against the contract version that produced it."},
    {"runtime", "unknown_handle",
     "Use a live handle returned by materialize/make_view; released or never-issued handles cannot be reused."},
    {"data", "relation_boundary_violation",
     "Keep every repetition group and augmentation origin within a single fold; the supplied fold set leaks across "
     "the train/validation boundary."},
    {"data", "incompatible_reducer",
     "The `vote` reducer aggregates classification predictions only; use a numeric reducer (mean, weighted_mean, "
     "median, robust_mean, exclude_outliers) or a custom reducer for a regression task."},
    {"compatibility", "signal_type_mismatch",
     "Convert the data to the expected signal type (e.g. convert_to_absorbance) before materialize or predict; a "
     "trained pipeline must be applied to the signal type it recorded."},
    {"compatibility", "serialization_error",
     "Check that the JSON payload matches the supported nomvik-data contract version."},
};

// The kind is used directly as an array index, so kVariants must hold exactly one entry per Kind,
// in the enum's declaration order.
const VariantText& variant(DataError::Kind k) { return kVariants[static_cast<std::size_t>(k)]; }

}  // namespace

// The plain form of the error, with nothing placed before the message.
std::string JsonError::display() const { return display_after(""); }

// Built in one piece: the message may quote a huge input text.
std::string JsonError::display_after(std::string_view prefix) const {
  std::string out;
  // The 48 extra bytes leave room for the location suffix, so a short suffix never forces a second
  // allocation after a huge message.
  out.reserve(prefix.size() + message.size() + 48);
  out.append(prefix).append(message);
  if (!column_name.empty())
    out.append(" at row ").append(std::to_string(row)).append(" column `").append(column_name).append("`");
  else if (line != 0) out.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
  return out;
}

DataError DataError::invalid_identifier(std::string value, const char* reason) {
  DataError e(Kind::InvalidIdentifier);
  e.text_ = std::move(value);
  e.static1_ = reason;
  return e;
}

DataError DataError::validation(std::string message) {
  DataError e(Kind::Validation);
  e.text_ = std::move(message);
  return e;
}

DataError DataError::fingerprint_mismatch(const char* kind, std::string expected, std::string actual) {
  DataError e(Kind::FingerprintMismatch);
  e.static1_ = kind;
  e.text_ = std::move(expected);
  e.text2_ = std::move(actual);
  return e;
}

DataError DataError::unknown_handle(const char* kind, std::uint64_t handle) {
  DataError e(Kind::UnknownHandle);
  e.static1_ = kind;
  e.handle_ = handle;
  return e;
}

DataError DataError::relation_boundary_violation(const char* kind, std::string detail) {
  DataError e(Kind::RelationBoundaryViolation);
  e.static1_ = kind;
  e.text_ = std::move(detail);
  return e;
}

DataError DataError::incompatible_reducer(const char* reducer, const char* task) {
  DataError e(Kind::IncompatibleReducer);
  e.static1_ = reducer;
  e.static2_ = task;
  return e;
}

DataError DataError::signal_type_mismatch(const char* expected, const char* actual) {
  DataError e(Kind::SignalTypeMismatch);
  e.static1_ = expected;
  e.static2_ = actual;
  return e;
}

// The path moves into the error's own path_. The reset is needed because a moved-from optional
// stays engaged, and without it the path would be kept twice.
DataError DataError::serialization(JsonError error) {
  DataError e(Kind::Serialization);
  e.path_ = std::move(error.path);
  error.path.reset();
  e.json_ = std::move(error);
  return e;
}

std::optional<std::size_t> DataError::offset() const {
  if (kind_ != Kind::Serialization || json_.line == 0) return std::nullopt;
  return json_.offset;
}

// Rvalue-qualified so it chains on a freshly made error. at() appends steps after the existing
// path, going deeper, while within() below prepends outer steps. For example, path [a] becomes
// [a,b] after at([b]), then [r,a,b] after within([r]).
DataError DataError::at(const JsonPath& steps) && {
  if (!path_) path_.emplace();
  path_->steps.insert(path_->steps.end(), steps.steps.begin(), steps.steps.end());
  return std::move(*this);
}

DataError DataError::within(const JsonPath& prefix) && {
  if (!path_) path_.emplace();
  path_->steps.insert(path_->steps.begin(), prefix.steps.begin(), prefix.steps.end());
  return std::move(*this);
}

// Each kind reads only the slots its factory filled. The return after the switch covers a kind
// value outside the enum.
std::string DataError::message() const {
  switch (kind_) {
    case Kind::InvalidIdentifier: return "invalid identifier `" + text_ + "`: " + static1_;
    case Kind::Validation: return "data contract validation failed: " + text_;
    case Kind::FingerprintMismatch:
      return std::string(static1_) + " fingerprint mismatch: expected " + text_ + ", actual " + text2_;
    case Kind::UnknownHandle: return "unknown " + std::string(static1_) + " handle `" + std::to_string(handle_) + "`";
    case Kind::RelationBoundaryViolation: return "relation boundary violation (" + std::string(static1_) + "): " + text_;
    case Kind::IncompatibleReducer:
      return "aggregation reducer `" + std::string(static1_) + "` is incompatible with a " + static2_ + " task";
    case Kind::SignalTypeMismatch:
      return "signal type mismatch: expected " + std::string(static1_) + ", actual " + static2_;
    case Kind::Serialization: return json_.display_after("serialization error: ");
  }
  return {};
}

const char* DataError::category() const { return variant(kind_).category; }
const char* DataError::code() const { return variant(kind_).code; }
const char* DataError::remediation_hint() const { return variant(kind_).hint; }

// Gives the same slots as message() but as named JSON members. A Serialization error puts its
// whole located text under "detail", without the "serialization error: " prefix.
json::Object DataError::context() const {
  json::Value ctx = json::Object{};
  switch (kind_) {
    case Kind::InvalidIdentifier:
      ctx.set("reason", static1_);
      ctx.set("value", text_);
      break;
    case Kind::Validation: ctx.set("detail", text_); break;
    case Kind::FingerprintMismatch:
      ctx.set("kind", static1_);
      ctx.set("expected", text_);
      ctx.set("actual", text2_);
      break;
    case Kind::UnknownHandle:
      ctx.set("kind", static1_);
      ctx.set("handle", handle_);
      break;
    case Kind::RelationBoundaryViolation:
      ctx.set("kind", static1_);
      ctx.set("detail", text_);
      break;
    case Kind::IncompatibleReducer:
      ctx.set("reducer", static1_);
      ctx.set("task", static2_);
      break;
    case Kind::SignalTypeMismatch:
      ctx.set("expected", static1_);
      ctx.set("actual", static2_);
      break;
    case Kind::Serialization: ctx.set("detail", json_.display()); break;
  }
  return std::move(ctx.as_object());
}

// Severity is always "error"; message and context are computed afresh on each call.
DataErrorDescriptor DataError::descriptor() const {
  const VariantText& v = variant(kind_);
  return DataErrorDescriptor{v.category, v.code, "error", message(), v.hint, context()};
}

namespace {

// Room for a context's texts as they stand (escapes are rare), so that a
// huge text is written without the copies of a growing buffer.
std::size_t context_size(const json::Object& context) {
  // The estimate is 2 for the braces, plus per member its key and 8 bytes for quotes, colon and
  // comma, plus the string length or 24 for any other value. For example, {"detail":"abc"}
  // estimates 2+6+8+3 = 19.
  std::size_t size = 2;
  for (const auto& [key, value] : context) size += key.size() + 8 + (value.is_string() ? value.as_string().size() : 24);
  return size;
}

}  // namespace

std::string context_json(const json::Object& context) {
  json::Writer w;
  // Reserving once lets a large context text be written without repeated reallocation as the
  // buffer grows.
  w.buffer().reserve(context_size(context));
  json::write(w, context);
  return w.take();
}

std::string descriptor_json(const DataErrorDescriptor& d) {
  json::Writer w;
  // The 160 bytes cover the fixed member names and the short category, code and severity texts.
  // The members are then written in this fixed order rather than sorted.
  w.buffer().reserve(160 + d.message.size() + d.remediation_hint.size() + context_size(d.context));
  w.raw("{\"category\":");
  w.string(d.category);
  w.raw(",\"code\":");
  w.string(d.code);
  w.raw(",\"severity\":");
  w.string(d.severity);
  w.raw(",\"message\":");
  w.string(d.message);
  w.raw(",\"remediation_hint\":");
  w.string(d.remediation_hint);
  w.raw(",\"context\":");
  json::write(w, d.context);
  w.raw('}');
  return w.take();
}

}  // namespace nomvik_data
