// The walk over a value of unknown shape serves three readers: the generic
// value (read_value), the check that builds nothing (check_value) and the
// skip of an ignored member (skip_value). The first two must agree on every
// text, to the byte of the error; the skip keeps its own, looser grammar and
// messages, which stored documents with unknown members rely on.
#include <string>
#include <vector>

#include "nomvik_data/json.hpp"
#include "test_support.hpp"

namespace json = nomvik_data::json;

namespace {

enum class Use { Read, Check, Skip };

// "ok N" (N: where reading stopped) or "message|line|column|offset|path".
std::string outcome(const std::string& text, Use use, int nested = 0) {
  json::Reader r(text);
  r.nest_within(nested);
  json::Value v;
  bool ok = use == Use::Read ? r.read_value(v) : use == Use::Check ? r.check_value() : r.skip_value();
  if (ok) {
    std::string out = "ok " + std::to_string(r.index());
    if (use == Use::Read) out += " " + json::to_json(v);
    return out;
  }
  nomvik_data::JsonError e = r.error();
  return e.message + "|" + std::to_string(e.line) + "|" + std::to_string(e.column) + "|" +
         std::to_string(e.offset) + "|" + (e.path ? e.path->text() : "-");
}

// Drops the value a successful read adds, to compare with the check.
std::string verdict(std::string out) {
  if (out.rfind("ok ", 0) == 0) out = out.substr(0, out.find(' ', 3));
  return out;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void grammar_table() {
  struct Case {
    std::string text;
    std::string read;  // read_value, and check_value without the value
    std::string skip;
  };
  const std::vector<Case> cases = {
      // Where the grammars part.
      {"[1,]", "trailing comma|1|4|3|$", "expected value|1|4|3|$"},
      {"{\"a\":1,}", "trailing comma|1|8|7|$", "key must be a string|1|8|7|$"},
      {"{\"a\":1,", "EOF while parsing a value|1|7|6|$", "EOF while parsing an object|1|7|6|$"},
      {"\"\\ud800\"", "unexpected end of hex escape|1|8|7|$", "ok 8"},
      {"1e400", "number out of range|1|5|4|$", "ok 5"},
      {"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string|1|3|2|$",
       "control character (\\u0000-\\u001F) found while parsing a string|1|2|1|$"},
      {"\"\xff\"", "invalid unicode code point|1|3|2|$", "ok 3"},
      {"-", "EOF while parsing a value|1|1|0|$", "invalid number|1|1|0|$"},
      {nested_arrays(200), "recursion limit exceeded|1|128|127|$" + [] {
         std::string p;
         for (int k = 0; k < 126; ++k) p += "[0]";
         return p;
       }(), "ok 400"},
      // Where they agree.
      {"{\"a\" 1}", "expected `:`|1|6|5|$.a", "expected `:`|1|6|5|$.a"},
      {"[1 2]", "expected `,` or `]`|1|4|3|$[0]", "expected `,` or `]`|1|4|3|$[0]"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`|1|8|7|$.a", "expected `,` or `}`|1|8|7|$.a"},
      {"[1}", "expected `,` or `]`|1|3|2|$", "expected `,` or `]`|1|3|2|$"},
      {"[", "EOF while parsing a list|1|1|0|$", "EOF while parsing a list|1|1|0|$"},
      {"{", "EOF while parsing an object|1|1|0|$", "EOF while parsing an object|1|1|0|$"},
      {"[1,", "EOF while parsing a value|1|3|2|$[1]", "EOF while parsing a value|1|3|2|$[1]"},
      {"[,1]", "expected value|1|2|1|$", "expected value|1|2|1|$"},
      {"{,}", "key must be a string|1|2|1|$", "key must be a string|1|2|1|$"},
      {"{1:2}", "key must be a string|1|2|1|$", "key must be a string|1|2|1|$"},
      {"tru", "EOF while parsing a value|1|3|2|$", "EOF while parsing a value|1|3|2|$"},
      {"\"\\x\"", "invalid escape|1|3|2|$", "invalid escape|1|3|2|$"},
      {"01", "invalid number|1|2|1|$", "invalid number|1|2|1|$"},
      // Reading stops right after the value; a repeated name keeps its
      // place and takes the later value.
      {"{\"a\":[1,{\"b\":2}]} tail", "ok 17 {\"a\":[1,{\"b\":2}]}", "ok 17"},
      {" {\"b\":1,\"a\":1,\"b\":[2]} ", "ok 22 {\"a\":1,\"b\":[2]}", "ok 22"},
      {"[true,false,null,-0.5,\"\\u00e9\"]", "ok 31 [true,false,null,-0.5,\"\xc3\xa9\"]", "ok 31"},
  };
  for (const Case& c : cases) {
    CHECK_EQ(outcome(c.text, Use::Read), c.read, "read " + c.text.substr(0, 40));
    CHECK_EQ(outcome(c.text, Use::Check), verdict(c.read), "check " + c.text.substr(0, 40));
    CHECK_EQ(outcome(c.text, Use::Skip), c.skip, "skip " + c.text.substr(0, 40));
  }
}

// The nesting limit counts the levels the value sits at in its document;
// the skip has none and takes any depth without using the C++ stack.
void nesting() {
  CHECK_EQ(verdict(outcome(nested_arrays(7), Use::Read, 120)), "ok 14", "7 levels inside 120");
  CHECK_EQ(outcome(nested_arrays(8), Use::Read, 120).substr(0, 24), "recursion limit exceeded", "8 levels inside 120");
  CHECK_EQ(outcome(nested_arrays(8), Use::Check, 120).substr(0, 24), "recursion limit exceeded", "check, inside 120");
  const int deep = 1000000;
  CHECK_EQ(outcome(nested_arrays(deep), Use::Skip), "ok " + std::to_string(2 * deep), "skip a million levels");
  std::string objects;
  for (int k = 0; k < deep; ++k) objects += "{\"a\":";
  objects += "1" + std::string(deep, '}');
  CHECK_EQ(outcome(objects, Use::Skip), "ok " + std::to_string(objects.size()), "skip a million objects");
}

// Check and read agree on every text: documents cut at every byte, with a
// byte dropped, and with a snippet inserted at every place.
void check_agrees_with_read() {
  const std::vector<std::string> documents = {
      "{\"a\": [1, 2.5, -3e2, true, false, null, \"x\\u00e9\\n\"], \"b\": {\"c\": {}, \"d\": []}, \"a\": 7}",
      "[{\"k\":\"v\",\"k2\":[[],[{}]]}, 0, -0.0, 1e400, \"\\ud800\", \"\\ud83d\\ude00\"]",
      "  {\"x\" : { \"y\" : [ 1 , 2 ] } , \"z\":\"\xc3\xa9\" }  ",
  };
  const std::vector<std::string> snippets = {",", "]", "}", "[", "{", "\"", ":", "\\", "\\u12", "\x01", "\xff",
                                             "\xc3", "1e", "-", "01", ",]", ",}", "\"k\":", "1.", "1e999"};
  for (const std::string& doc : documents) {
    std::vector<std::string> texts;
    for (std::size_t k = 0; k <= doc.size(); ++k) {
      texts.push_back(doc.substr(0, k));
      if (k < doc.size()) texts.push_back(doc.substr(0, k) + doc.substr(k + 1));
      for (const std::string& s : snippets) texts.push_back(doc.substr(0, k) + s + doc.substr(k));
    }
    for (const std::string& t : texts) {
      const std::string read = outcome(t, Use::Read);
      CHECK_EQ(outcome(t, Use::Check), verdict(read), "check of " + t);
      // Whatever the read accepts, the skip accepts and ends at the same place.
      if (read.rfind("ok ", 0) == 0) CHECK_EQ(outcome(t, Use::Skip), verdict(read), "skip of " + t);
    }
  }
}

}  // namespace

int main() {
  grammar_table();
  nesting();
  check_agrees_with_read();
  return test_summary();
}
