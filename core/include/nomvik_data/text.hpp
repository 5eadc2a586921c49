// Text helpers shared by the validation rules. "White space" here is every
// character with the Unicode White_Space property, not only ASCII: a name of
// no-break spaces is as blank as a name of spaces.
#pragma once

#include <string_view>

namespace nomvik_data {

// True when the text is empty or holds only white-space characters.
bool is_blank(std::string_view text);

// The text without leading and trailing white-space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace nomvik_data
