#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when s
// is empty or its first byte does not begin one: overlong forms, surrogates
// and values above U+10FFFF are not valid.
size_t ValidUtf8Length(std::string_view s);

// The code point of a valid sequence of n bytes at the start of s.
uint32_t DecodeUtf8(std::string_view s, size_t n);

// Appends the UTF-8 form of a code point (at most U+10FFFF) to out.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace velmo
