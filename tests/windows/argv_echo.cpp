// Helper child for platform_check.exe: prints every argument it received, as
// Windows split its command line, one per line between brackets in UTF-8,
// then the number of bytes its standard input held, then exits with the
// status given by the environment variable ARGV_ECHO_EXIT (0 when unset).

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string out;
  for (int i = 1; i < count; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    out += "[" + arg + "]\n";
  }
  char buffer[256];
  DWORD read = 0;
  size_t input = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) input += read;
  out += "stdin=" + std::to_string(input) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  const char* text = "to stderr\r\nno line feed";
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  wchar_t status[16];
  if (::GetEnvironmentVariableW(L"ARGV_ECHO_EXIT", status, 16) > 0) return static_cast<int>(std::wcstoul(status, nullptr, 0));
  return 0;
}
