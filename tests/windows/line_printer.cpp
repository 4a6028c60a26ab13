// Test helper for Windows, standing in for the small shell scripts of the
// Linux tests: runs its arguments as steps, in order.
//   out=TEXT     writes TEXT to standard output
//   err=TEXT     writes TEXT to standard error
//   outn=N:TEXT  writes TEXT N times to standard output
//   sleep=MS     waits MS milliseconds
//   exit=N       ends with status N (0 when no step says otherwise)
// TEXT is taken with the escapes \n, \r, \t, \\ and \xHH decoded, so that
// line ends and bytes that are not text can be written exactly.

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string Decode(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (p[1] != '\0' && p[2] != '\0') {
          out += static_cast<char>(std::strtoul(std::string(p + 1, 2).c_str(), nullptr, 16));
          p += 2;
        }
        break;
      default: out += *p; break;
    }
  }
  return out;
}

void Write(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (Starts(step, "out=")) {
      Write(STD_OUTPUT_HANDLE, Decode(argv[i] + 4));
    } else if (Starts(step, "err=")) {
      Write(STD_ERROR_HANDLE, Decode(argv[i] + 4));
    } else if (Starts(step, "outn=")) {
      const size_t colon = step.find(':');
      const long n = std::strtol(step.substr(5, colon - 5).c_str(), nullptr, 10);
      const std::string text = Decode(step.c_str() + colon + 1);
      std::string all;
      for (long k = 0; k < n; ++k) all += text;
      Write(STD_OUTPUT_HANDLE, all);
    } else if (Starts(step, "sleep=")) {
      ::Sleep(static_cast<DWORD>(std::strtoul(argv[i] + 6, nullptr, 10)));
    } else if (Starts(step, "exit=")) {
      status = static_cast<int>(std::strtoul(argv[i] + 5, nullptr, 0));
    }
  }
  return status;
}
