#include <windows.h>

#include "platform/temp_dir.h"
#include "platform/windows_error.h"

namespace velmo::platform {

std::string TempDir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = ToUtf8(std::wstring_view(buffer, n));
  // GetTempPath ends the directory with a separator; a root keeps its own.
  if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace velmo::platform
