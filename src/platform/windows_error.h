#pragma once

// Internal to the Windows implementation files of the platform layer: the one
// translator from Windows error codes and UTF-16 text to the program's own
// error values and UTF-8 strings. Implemented in error_windows.cpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::platform {

// "operation path: cause" for a GetLastError code, the cause being the
// system's message for it (FormatMessageW) in UTF-8, without its final period
// and line break, first letter in lower case.
Error WindowsError(std::string_view operation, std::string_view path, uint32_t code);

// The system's message for an error code, as above.
std::string WindowsErrorText(uint32_t code);

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD.
std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

}  // namespace velmo::platform
