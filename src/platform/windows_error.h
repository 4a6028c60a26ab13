#pragma once

// Internal to the Windows implementation files of the platform layer: the one
// translator from Windows error codes to the program's own error values.
// Implemented in error_windows.cpp. The UTF-16 conversions the Windows files
// need come with it (common/utf16.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utf16.h"

namespace velmo::platform {

// "operation path: cause" for a GetLastError code, the cause being the
// system's message for it (FormatMessageW) in UTF-8, without its final period
// and line break, first letter in lower case.
Error WindowsError(std::string_view operation, std::string_view path, uint32_t code);

// The system's message for an error code, as above.
std::string WindowsErrorText(uint32_t code);

}  // namespace velmo::platform
