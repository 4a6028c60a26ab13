// Test helper for Windows: sleeps, optionally after starting a grandchild.
//   sleeper MS [FILE]        prints "sleeping", sleeps MS milliseconds, then
//                            creates FILE (if given)
//   sleeper MS child [FILE]  first starts "sleeper MS FILE" as a child of its
//                            own that inherits the output handles (and so
//                            holds the pipes), prints "grandchild <pid>",
//                            then sleeps MS milliseconds.
//   sleeper MS detach GMS [FILE]
//                            first starts "sleeper GMS FILE" as a child that
//                            inherits no handle at all, as Start-Process
//                            without -Wait starts an installer, prints
//                            "grandchild <pid>", then sleeps MS milliseconds.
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

std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// Starts this program again with the arguments; its process id, or 0.
DWORD StartSelf(const std::wstring& args, bool inheritOutput) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (inheritOutput) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, inheritOutput ? TRUE : FALSE,
                        inheritOutput ? 0 : DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const DWORD ms = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const std::string mode = argc > 2 ? argv[2] : "";
  const char* marker = nullptr;
  if (mode == "child" || mode == "detach") {
    std::wstring args;
    if (mode == "child") {
      args = std::to_wstring(ms);
      if (argc > 3) marker = argv[3];
    } else {
      if (argc < 4) return 2;
      args = Wide(argv[3]);
      if (argc > 4) marker = argv[4];
    }
    if (marker != nullptr) args += L" \"" + Wide(marker) + L"\"";
    const DWORD pid = StartSelf(args, mode == "child");
    if (pid == 0) return 3;
    Say("grandchild " + std::to_string(pid));
    ::Sleep(ms);
    return 0;
  }
  if (argc > 2) marker = argv[2];
  Say("sleeping");
  ::Sleep(ms);
  if (marker != nullptr) {
    HANDLE file = ::CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
  return 0;
}
