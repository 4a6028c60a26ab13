// Test helper for Windows, copied as pwsh.exe into a directory put first on
// PATH: stands in for PowerShell, which Wine only has as a stub that runs
// nothing. Reports how it was called, as the Linux tests' shell stand-in
// does: "program=<own name>", one "arg=[…]" line per argument, "stdin=N
// bytes" after reading its standard input to the end, "env:NAME=value" (or
// "env:NAME unset") for each name of the comma-separated list in
// PWSH_STANDIN_SHOW_ENV, when that is set, then the bytes of the
// file named by the argument after -File (the wrapper) unchanged. Then it
// runs the wrapper's call line the way PowerShell would for the simplest
// scripts: for every line of the called script of the form
// Write-Output '<text>' it prints the text, with '' undone, and "$args[N]"
// inside it replaced by the Nth argument of the call line.
//
// Called with -EncodedCommand (a probe of the machine) and with a file
// "<own name>.answer" beside it, it prints that file instead, as PowerShell
// would print the probe's lines; if the file says "hang", it never answers.

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

void Write(const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The single-quoted literals of a line, each with its doubled quotes undone
// (the apostrophe only, which is all the tests use).
std::vector<std::string> Literals(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = line.find('\'', i)) != std::string::npos) {
    std::string text;
    ++i;
    while (i < line.size()) {
      if (line[i] == '\'') {
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          text += '\'';
          i += 2;
          continue;
        }
        break;
      }
      text += line[i++];
    }
    out.push_back(text);
    ++i;
  }
  return out;
}

}  // namespace

// The probe's answer beside the program, when there is one and the call is a
// probe; false otherwise.
bool AnswerProbe(int count, wchar_t** argv) {
  bool probe = false;
  for (int i = 1; i < count; ++i) probe = probe || std::wstring_view(argv[i]) == L"-EncodedCommand";
  if (!probe) return false;
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::filesystem::path answer = std::filesystem::path(self).replace_extension(L".answer");
  std::error_code error;
  if (!std::filesystem::exists(answer, error)) return false;
  std::ifstream in(answer, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().rfind("hang", 0) == 0) {
    for (;;) ::Sleep(INFINITE);
  }
  Write(bytes.str());
  return true;
}

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (AnswerProbe(count, argv)) return 0;
  std::string name = Utf8(argv[0]);
  name = name.substr(name.find_last_of("\\/") + 1);
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
  std::string out = "program=" + name + "\n";
  int file = 0;
  for (int i = 1; i < count; ++i) {
    out += "arg=[" + Utf8(argv[i]) + "]\n";
    if (file == 0 && std::wstring_view(argv[i]) == L"-File" && i + 1 < count) file = i + 1;
  }
  // Standard input, read to its end: a read that waited here would hang the
  // step.
  size_t input = 0;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) input += got;
  out += "stdin=" + std::to_string(input) + " bytes\n";
  wchar_t names[4096];
  const DWORD n = ::GetEnvironmentVariableW(L"PWSH_STANDIN_SHOW_ENV", names, 4096);
  if (n > 0 && n < 4096) {
    std::istringstream list(Utf8(names));
    std::string name;
    while (std::getline(list, name, ',')) {
      std::wstring value(32768, L'\0');
      const DWORD size = ::GetEnvironmentVariableW(Wide(name).c_str(), value.data(), 32768);
      if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        out += "env:" + name + " unset\n";
      } else {
        value.resize(size);
        out += "env:" + name + "=" + Utf8(value.c_str()) + "\n";
      }
    }
  }
  Write(out);
  if (file == 0) return 0;

  const std::string wrapper = ReadFile(Utf8(argv[file]));
  Write(wrapper);
  std::istringstream lines(wrapper);
  std::string line, call;
  while (std::getline(lines, line)) {
    if (line.rfind("& ", 0) == 0) call = line;
  }
  const std::vector<std::string> callParts = Literals(call);
  if (callParts.empty()) return 0;
  std::istringstream script(ReadFile(callParts[0]));
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Write-Output '", 0) != 0) continue;
    const auto literal = Literals(line);
    if (literal.empty()) continue;
    std::string text = literal[0];
    for (size_t n = 1; n < callParts.size(); ++n) {
      const std::string token = "$args[" + std::to_string(n - 1) + "]";
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + callParts[n].size())) {
        text.replace(at, token.size(), callParts[n]);
      }
    }
    Write(text + "\n");
  }
  return 0;
}
