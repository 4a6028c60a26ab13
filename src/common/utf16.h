#pragma once

// UTF-8 to UTF-16 and back, for the interfaces of Windows, which take wide
// strings. Written without the system so that both the platform layer and
// the WinHTTP transport share it and its tests run everywhere: elsewhere the
// same UTF-16 code units sit in the (wider) wchar_t.

#include <string>
#include <string_view>

namespace velmo {

// The UTF-16 form of utf8. Each byte that does not belong to a valid UTF-8
// sequence (common/utf8.h) becomes U+FFFD.
std::wstring ToWide(std::string_view utf8);

// The UTF-8 form of the UTF-16 code units in wide. A surrogate without its
// partner, and a unit above 0xFFFF (possible only where wchar_t is wider than
// 16 bits), becomes U+FFFD.
std::string ToUtf8(std::wstring_view wide);

}  // namespace velmo
