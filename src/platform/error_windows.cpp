#include <windows.h>

#include "platform/windows_error.h"

namespace velmo::platform {

std::string WindowsErrorText(uint32_t code) {
  wchar_t buffer[1024];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 1024, nullptr);
  std::string text = n > 0 ? ToUtf8(std::wstring_view(buffer, n)) : "";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  // Lower case for a leading capital, as the other messages of the program
  // read, unless the word is an abbreviation.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error WindowsError(std::string_view operation, std::string_view path, uint32_t code) {
  std::string message(operation);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(WindowsErrorText(code));
  return Error{std::move(message)};
}

}  // namespace velmo::platform
