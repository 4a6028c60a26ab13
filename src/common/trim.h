#pragma once

#include <string_view>

namespace velmo {

// Removes leading and trailing white space in the Unicode sense: space, tab,
// line feed, vertical tab, form feed, carriage return, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. White space
// inside stays. Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace velmo
