#include <windows.h>

#include "platform/environment.h"
#include "platform/windows_error.h"

namespace velmo::platform {

// The process's own environment block is read and written, the one that
// CreateProcess hands on to children (not the C runtime's copy).

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wideName = ToWide(name);
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return ToUtf8(value);
    }
    value.resize(n);  // n counts the terminating null here
  }
}

Status SetEnv(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(ToWide(name).c_str(), ToWide(value).c_str())) {
    return std::unexpected(WindowsError("setenv", name, ::GetLastError()));
  }
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (!::SetEnvironmentVariableW(ToWide(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(WindowsError("unsetenv", name, ::GetLastError()));
  }
  return {};
}

}  // namespace velmo::platform
