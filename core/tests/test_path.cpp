// Where errors are: JSON path texts, placing rule errors inside the parts
// that hold them, and the walk that finds the reader's place in a text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/path.hpp"
#include "test_support.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

namespace {

std::string path_of(const nd::DataError& e) { return e.path() ? e.path()->text() : std::string("(none)"); }

}  // namespace

int main() {
  // ---- rendering
  struct TextCase {
    nd::JsonPath path;
    std::string text;
  };
  const std::string bad_utf8 = std::string("a\xC3") + "b\xFF";
  const TextCase texts[] = {
      {{}, "$"},
      {{"rows", std::size_t{5}, "group_id"}, "$.rows[5].group_id"},
      {{"_private", "A9"}, "$._private.A9"},
      {{"9lives"}, "$[\"9lives\"]"},
      {{""}, "$[\"\"]"},
      {{"soil moisture %"}, "$[\"soil moisture %\"]"},
      {{"a\"b\\c"}, "$[\"a\\\"b\\\\c\"]"},
      {{"line\nbreak\x01"}, "$[\"line\\nbreak\\u0001\"]"},
      {{"caf\xC3\xA9"}, "$[\"caf\xC3\xA9\"]"},
      // Bytes that are not UTF-8 never reach the text as they are.
      {{bad_utf8}, "$[\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"]"},
      {{std::string("\xED\xA0\x80")}, "$[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {{std::size_t{0}, std::size_t{18446744073709551615ull}}, "$[0][18446744073709551615]"},
  };
  for (const TextCase& c : texts) CHECK_EQ(c.path.text(), c.text, "path text");

  // ---- placing errors: at() below the current place, within() above it
  {
    nd::DataError e = nd::DataError::validation("x").at({"unit"}).within({"axes", std::size_t{1}})
                          .within({"sources", std::size_t{0}, "native_representation"});
    CHECK_EQ(path_of(e), std::string("$.sources[0].native_representation.axes[1].unit"), "nested placing");
    CHECK(!e.offset().has_value());
    CHECK_EQ(e.message(), std::string("data contract validation failed: x"), "the message is untouched");

    nd::DataError bare = nd::DataError::validation("x");
    CHECK_EQ(path_of(bare), std::string("(none)"), "no place by default");
    CHECK_EQ(path_of(nd::DataError::validation("x").within({"folds", std::size_t{2}})),
             std::string("$.folds[2]"), "a part's error with no place of its own is the part");
    CHECK_EQ(path_of(nd::DataError::validation("x").at({})), std::string("$"), "the root");
    CHECK_EQ(nd::descriptor_json(e.descriptor()), nd::descriptor_json(bare.descriptor()),
             "the descriptor does not carry the place");
  }

  // ---- reading errors: place and offset from the reader
  struct ReadCase {
    std::string text;
    std::string path;
    std::optional<std::size_t> offset;
  };
  const ReadCase reads[] = {
      {"", "$", 0},
      {"[1,2,x]", "$[2]", 5},
      {"{\"a\":[1,{\"b\":tru}]}", "$.a[1].b", 16},
      {"{\"a\":{\"b\":1,}}", "$.a", 12},
      {"{\"a\":[1,]}", "$.a", 8},
      {"{\"a\":}", "$.a", 5},
      {"{\"a\":1}}", "$", 7},
      {"[{\"\\u00e9\\n\":[\"\\q\"]}]", "$[0][\"\xC3\xA9\\n\"][0]", 16},
      // A member name the reader refuses is no name: the place is its object.
      {"{\"a\xFF\":[nul]}", "$", 4},
      {"{\"a\":1\n,\n\"b\":\n}", "$.b", 14},
  };
  for (const ReadCase& c : reads) {
    nd::Result<json::Value> r = json::parse_value(c.text);
    if (!r.ok()) {
      CHECK_EQ(path_of(r.error()), c.path, "path of " + c.text);
      CHECK_MSG(r.error().offset() == c.offset, "offset of " + c.text + ": " +
                                                    std::to_string(r.error().offset().value_or(999)));
    } else {
      CHECK_MSG(false, "read without error: " + c.text);
    }
  }

  // A document read from a generic value has no text positions, but its
  // place is still known.
  {
    json::Value v = json::parse_value("{\"x\":[1,\"no\"]}").value();
    nd::Result<std::vector<std::uint32_t>> got = json::read_from_value<std::vector<std::uint32_t>>(v.as_object().at("x"));
    CHECK(!got.ok());
    if (!got.ok()) {
      CHECK_EQ(path_of(got.error()), std::string("$[1]"), "place from a value");
      CHECK(!got.error().offset().has_value());
    }
  }
  return test_summary();
}
