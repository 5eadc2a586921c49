// Exact bytes of the writer and of the texts inside reader messages, and
// reading records back from generic values.
#include <cmath>
#include <limits>

#include "nomvik_data/json.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace fixture {
enum class Mode { Inner, Left };
// Pair has required a and mode (a missing a is rejected below) and an optional id, which the first
// value case leaves out.
struct Pair {
  std::uint32_t a = 0;
  Mode mode = Mode::Inner;
  std::optional<nd::SampleId> id;
};
}  // namespace fixture

template <>
struct nomvik_data::json::EnumInfo<fixture::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::string_view, 2> names = {"inner", "left"};
};
template <>
struct nomvik_data::json::RecordInfo<fixture::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr bool deny_unknown_fields = false;
  // a and mode carry no flag, so the case without a fails with a missing-field message; id may be
  // absent from the text.
  static constexpr auto members = std::make_tuple(member("a", &fixture::Pair::a), member("mode", &fixture::Pair::mode),
                                                  member("id", &fixture::Pair::id, kSkipIfNone));
};

int main() {
  // written is format_double's output and in_message is format_double_in_message's; a nullptr
  // in_message skips that check.
  struct DoubleCase {
    double value;
    const char* written;
    const char* in_message;
  };
  // The two forms part at large and small magnitudes: 1e16 is written "1e+16" but shown in
  // messages as "10000000000000000.0", and 1e-6 is written "1e-6" while 1e-5 stays "0.00001";
  // infinity and NaN are written as null.
  const DoubleCase doubles[] = {
      {1.0, "1.0", "1.0"},
      {0.1, "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "10000000000000000.0"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {123.456, "123.456", "123.456"},
      {2.5e20, "2.5e+20", "250000000000000000000.0"},
      {-1.25e2, "-125.0", "-125.0"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {-9223372036854775808.0, "-9.223372036854776e+18", "-9223372036854776000.0"},
      {std::numeric_limits<double>::infinity(), "null", nullptr},
      {std::nan(""), "null", nullptr},
  };
  for (const auto& c : doubles) {
    CHECK_EQ(json::format_double(c.value), std::string(c.written), std::string("written ") + c.written);
    if (c.in_message)
      CHECK_EQ(json::format_double_in_message(c.value), std::string(c.in_message), std::string("message ") + c.in_message);
  }

  struct StringCase {
    const char* text;
    const char* written;
    const char* quoted;
  };
  const StringCase strings[] = {
      {"a\tb\x01\xC3\xA9", "\"a\\tb\\u0001\xC3\xA9\"", "string \"a\\tb\\u{1}\xC3\xA9\""},
      {"\"\\/", "\"\\\"\\\\/\"", "string \"\\\"\\\\/\""},
      {"\x7F\b\f", "\"\x7F\\b\\f\"", "string \"\\u{7f}\\u{8}\\u{c}\""},
      {"a\xC2\xA0" "b", "\"a\xC2\xA0" "b\"", "string \"a\\u{a0}b\""},
      {"e\xCC\x81", "\"e\xCC\x81\"", "string \"e\\u{301}\""},
      {"\xF0\x9F\x98\x80'", "\"\xF0\x9F\x98\x80'\"", "string \"\xF0\x9F\x98\x80'\""},
  };
  for (const auto& c : strings) {
    // A fresh Writer each case, so take() returns just this one string.
    json::Writer w;
    w.string(c.text);
    CHECK_EQ(w.take(), std::string(c.written), std::string("written ") + c.written);
    CHECK_EQ(json::quote_in_message(c.text), std::string(c.quoted), std::string("quoted ") + c.quoted);
  }

  // Reading from a generic value: no positions, and shape-based messages.
  struct ValueCase {
    const char* value;
    const char* message;  // nullptr: accepted
  };
  // mode is accepted as a string or as a map with one key, and Pair as an array [a, mode]; four
  // elements exceed its three members.
  const ValueCase from_values[] = {
      {R"({"a":1,"mode":"left"})", nullptr},
      {R"({"a":1,"mode":{"left":null}})", nullptr},
      {R"([1,"inner"])", nullptr},
      {R"([1,"inner",null,5])", "invalid length 4, expected fewer elements in array"},
      {R"({"a":1,"mode":null})", "invalid type: null, expected string or map"},
      {R"({"a":1,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"a":1,"mode":"up"})", "unknown variant `up`, expected `inner` or `left`"},
      {R"({"a":-1,"mode":"left"})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"left"})", "missing field `a`"},
      {R"({"a":1,"mode":"left","id":"a b"})", "invalid identifier `a b`: identifier contains unsupported characters"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair"},
  };
  // parse_value must succeed on each case, since only the record read is meant to fail.
  for (const auto& c : from_values) {
    auto v = json::parse_value(c.value);
    CHECK(v.ok());
    auto r = json::read_from_value<fixture::Pair>(v.value());
    if (c.message == nullptr) {
      CHECK_MSG(r.ok(), std::string("from value accepts ") + c.value);
    } else {
      CHECK_MSG(!r.ok(), std::string("from value rejects ") + c.value);
      // The display of a value-read error is compared whole, so any change in a message's wording
      // breaks these cases.
      if (!r.ok()) CHECK_EQ(r.error().json_error().display(), std::string(c.message), c.value);
    }
  }

  return test_summary();
}
