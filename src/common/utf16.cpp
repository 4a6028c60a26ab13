#include "common/utf16.h"

#include <cstdint>

#include "common/utf8.h"

namespace velmo {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::wstring ToWide(std::string_view utf8) {
  std::wstring wide;
  wide.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const std::string_view rest = utf8.substr(i);
    const size_t n = ValidUtf8Length(rest);
    if (n == 0) {
      wide += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    const uint32_t cp = DecodeUtf8(rest, n);
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (v >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(cp);
    }
    i += n;
  }
  return wide;
}

std::string ToUtf8(std::wstring_view wide) {
  std::string utf8;
  utf8.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<uint32_t>(wide[i]);
    if (IsHighSurrogate(unit) && i + 1 < wide.size() && IsLowSurrogate(static_cast<uint32_t>(wide[i + 1]))) {
      const auto low = static_cast<uint32_t>(wide[i + 1]);
      AppendUtf8(utf8, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit) || unit > 0xFFFF) {
      AppendUtf8(utf8, kReplacement);
    } else {
      AppendUtf8(utf8, unit);
    }
  }
  return utf8;
}

}  // namespace velmo
