// Blank texts and trimming with every Unicode white-space character.
#include "nomvik_data/text.hpp"
#include "test_support.hpp"

int main() {
  struct Case {
    const char* text;
    bool blank;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", true, ""},
      {" \t\n\r\v\f", true, ""},
      {"\xC2\xA0", true, ""},                        // no-break space
      {"\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true, ""},  // ideographic space, line separator, next line
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", true, ""},
      {"\xE2\x80\x8B", false, "\xE2\x80\x8B"},      // zero-width space is not white space
      {"a", false, "a"},
      {" a b ", false, "a b"},
      {"\xC2\xA0x\xC2\xA0", false, "x"},
      {"\xC3\xA9\xC2\xA0", false, "\xC3\xA9"},      // a two-byte letter before a trailing no-break space
      {"\xE2\x80\x83\xF0\x9F\x98\x80\xE2\x80\x83", false, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    CHECK_MSG(nomvik_data::is_blank(c.text) == c.blank, std::string("is_blank of \"") + c.text + "\"");
    CHECK_EQ(std::string(nomvik_data::trim_white_space(c.text)), std::string(c.trimmed), std::string("trim of \"") + c.text + "\"");
  }
  return test_summary();
}
