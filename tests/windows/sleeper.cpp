// Test helper for Windows: sleeps, optionally after starting a grandchild.
//   sleeper MS [FILE]        prints "sleeping", sleeps MS milliseconds, then
//                            creates FILE (if given)
//   sleeper MS child [FILE]  first starts "sleeper MS FILE" as a child of its
//                            own that inherits the output handles (and so
//                            holds the pipes), prints "grandchild <pid>",
//                            then sleeps MS milliseconds.
// Stands in for a script that leaves a background process behind; FILE shows
// whether a sleeper lived to the end of its sleep.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Say(const std::string& line) {
  DWORD written = 0;
  const std::string text = line + "\n";
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const DWORD ms = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const bool parent = argc > 2 && std::strcmp(argv[2], "child") == 0;
  const char* marker = parent ? (argc > 3 ? argv[3] : nullptr) : (argc > 2 ? argv[2] : nullptr);
  if (parent) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(ms);
    if (marker != nullptr) commandLine += L" \"" + std::wstring(marker, marker + std::strlen(marker)) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      return 3;
    }
    Say("grandchild " + std::to_string(info.dwProcessId));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  } else {
    Say("sleeping");
  }
  ::Sleep(ms);
  if (!parent && marker != nullptr) {
    HANDLE file = ::CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
  return 0;
}
