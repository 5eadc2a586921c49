// Ways of breaking a valid document at every place, for the tests that hold
// an optimistic first pass to the exact reader: each byte cut off after,
// dropped or replaced by a snippet, and each snippet inserted between any
// two bytes. Snippets that every document reader must handle: quotes,
// backslashes and escapes (surrogates among them), brackets, separators,
// control and invalid UTF-8 bytes, number pieces and literals.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline const std::vector<std::string> kCommonSnippets = {
    "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "\x01", "\xc3", "\xff", "\xed\xa0\x80", "0", "-", "e5", ".",
    "x", "null", "true", "\\u0041", "\\ud800", "\\uDC00", "\\ud83d\\ude00", "\\n", "[[[[", "]]]]",
};

// Calls visit(text, what) for every broken form of `base`; `where` names the
// base in `what`.
template <class Visit>
void for_each_mutation(const std::string& base, const std::vector<std::string>& snippets, const std::string& where,
                       Visit visit) {
  for (std::size_t at = 0; at <= base.size(); ++at) {
    const std::string place = where + " at " + std::to_string(at);
    visit(base.substr(0, at), place + ", cut");
    if (at < base.size()) visit(base.substr(0, at) + base.substr(at + 1), place + ", dropped");
    for (const std::string& s : snippets) {
      visit(base.substr(0, at) + s + base.substr(at), place + ", inserted");
      if (at < base.size()) visit(base.substr(0, at) + s + base.substr(at + 1), place + ", replaced");
    }
  }
}

}  // namespace test_support
