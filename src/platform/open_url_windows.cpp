#include <windows.h>

#include "platform/command_line.h"
#include "platform/open_url.h"
#include "platform/windows_error.h"

namespace velmo::platform {

void OpenInBrowser(const std::string& target) {
  // rundll32 from the system directory, never one found elsewhere on PATH.
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::string program = ToUtf8(std::wstring_view(system, n)) + "\\rundll32.exe";
  const std::wstring application = ToWide(program);
  std::wstring commandLine = ToWide(BuildWindowsCommandLine(program, {"url.dll,FileProtocolHandler", target}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Nothing is inherited, and the opener is not waited for.
  if (::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &info)) {
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
}

}  // namespace velmo::platform
