// The generic JSON value: the free-form member type (metadata, params, error
// contexts, the contract manifest). Objects keep their members in ascending
// byte order of their names, so everything written from a Value is
// deterministic whatever order members were inserted or read in.
//
// Values are plain, owned, copyable data; nothing here is shared between
// threads.
//
// Cost: objects are ordered maps (a lookup is O(log n)); every member and
// element is a separate allocation, so large documents are better read into
// records than into Values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nomvik_data::json {

// A member of the platform's word type (std::size_t): a count or a bound that
// the library uses as a size. It reads like any unsigned integer within the
// word's range, but its type is named "usize" in messages whatever the word's
// width; std::size_t alone aliases a fixed-width type and would be named
// after that.
struct MachineWord {
  std::size_t value = 0;
  constexpr MachineWord() = default;
  constexpr MachineWord(std::size_t v) : value(v) {}
  constexpr operator std::size_t() const { return value; }
};

class Value;
using Array = std::vector<Value>;
// std::less<> on std::string compares bytes as unsigned chars, which is the
// order every output of the library relies on.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  // Non-negative integers are stored unsigned, negative ones signed, so that
  // equal numbers have one representation.
  Value(std::int64_t i) {
    if (i < 0) v_ = i; else v_ = static_cast<std::uint64_t>(i);
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const {
    auto t = type();
    return t == Type::UInt || t == Type::Int || t == Type::Double;
  }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double (integers converted).
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Inserts or replaces a member; turns a null value into an empty object.
  Value& set(std::string key, Value v);
  // Appends to an array; turns a null value into an empty array.
  void push(Value v);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace nomvik_data::json
