// Identifiers: nine distinct string-wrapping types sharing one grammar
// (1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'). An identifier
// can only be built through the check, so every one in memory is valid.
// Equality and order are byte-wise. Identifiers are immutable values.
//
// Cost: the check is one pass over the text; an identifier holds one string.
// Immutable, so it may be shared between threads freely.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "nomvik_data/error.hpp"

namespace nomvik_data {

// Returns success or DataError::InvalidIdentifier with the failed reason.
Status validate_identifier(std::string_view text);
// The reason the text fails the grammar, or an empty view when it passes.
// Allocates nothing, so a reader can judge a huge text before copying it.
std::string_view identifier_fault(std::string_view text);

template <class Tag>
class Identifier {
 public:
  // Builds from an owned string, moving it in on success.
  static Result<Identifier> from_string(std::string text) {
    Status s = validate_identifier(text);
    if (!s.ok()) return std::move(s).error();
    return Identifier(std::move(text));
  }
  // Builds from any text, copied only once it has passed the check.
  static Result<Identifier> create(std::string_view text) {
    if (!identifier_fault(text).empty()) return std::move(validate_identifier(text)).error();
    return Identifier(std::string(text));
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const Identifier& a, const Identifier& b) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    int c = a.text_.compare(b.text_);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  // Heterogeneous comparison so ordered containers can be searched by text.
  friend bool operator<(const Identifier& a, std::string_view b) { return std::string_view(a.text_) < b; }
  friend bool operator<(std::string_view a, const Identifier& b) { return a < std::string_view(b.text_); }

  // Empty placeholder for records under construction by the reader; never
  // observable after a successful read.
  Identifier() = default;

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct SampleIdTag {};
struct ObservationIdTag {};
struct GroupIdTag {};
struct OriginIdTag {};
struct RepetitionIdTag {};
struct SourceIdTag {};
struct TargetIdTag {};
struct RepresentationIdTag {};
struct TypeIdTag {};

using SampleId = Identifier<SampleIdTag>;
using ObservationId = Identifier<ObservationIdTag>;
using GroupId = Identifier<GroupIdTag>;
using OriginId = Identifier<OriginIdTag>;
using RepetitionId = Identifier<RepetitionIdTag>;
using SourceId = Identifier<SourceIdTag>;
using TargetId = Identifier<TargetIdTag>;
using RepresentationId = Identifier<RepresentationIdTag>;
using TypeId = Identifier<TypeIdTag>;

// Builds a fixed identifier known to be valid (catalog tables); a failure is
// a programming error and aborts.
template <class Id>
Id fixed_id(std::string_view text) {
  auto r = Id::create(text);
  if (!r.ok()) __builtin_trap();
  return std::move(r).value();
}

}  // namespace nomvik_data
