// A self-checking program for the Windows implementation of the platform
// layer and the process runner, built with the MinGW cross compiler and run
// under Wine (or on Windows) by scripts/check-windows-platform.sh. Not part of
// the CMake build, which has no Windows libcurl to link here.
//
// Usage: platform_check.exe <path of argv_echo.exe>
// Prints one line per failed check and a summary; exit status 0 when all pass.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "process/runner.h"

namespace {

using namespace velmo;

int checks = 0;
int failures = 0;

void Check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

void CheckEqual(const std::string& got, const std::string& want, const std::string& what) {
  Check(got == want, what + "\n  got:  [" + got + "]\n  want: [" + want + "]");
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string Found(const Result<std::string>& r) { return r ? Lower(*r) : "error: " + r.error().message; }

void SetVar(const std::string& name, const std::string& value) { Check(platform::SetEnv(name, value).has_value(), "setenv " + name); }

struct Run {
  Status status;
  std::string output;
};

// Every line the runner hands over, followed by "\n".
Run Exec(const std::string& program, const std::vector<std::string>& args) {
  Run r;
  r.status = process::RunProgram(program, args,
                                 [&r](process::Stream, std::string_view line) { r.output.append(line).append("\n"); });
  return r;
}

std::string ErrorOf(const Status& s) { return s ? "(success)" : s.error().message; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: platform_check.exe <argv_echo.exe>\n");
    return 2;
  }
  const std::string echo = argv[1];

  // Directories and files.
  const std::string temp = platform::TempDir();
  Check(platform::IsDirectory(temp), "TempDir is a directory: " + temp);
  auto root = platform::MakeUniqueDir(temp, "velmo-check-", 0700);
  Check(root.has_value(), "MakeUniqueDir");
  if (!root) return 1;
  const std::string dir = *root;
  Check(platform::MakeDirs(platform::JoinPath(dir, "a\\b/c"), 0700).has_value(), "MakeDirs nested");
  Check(platform::IsDirectory(platform::JoinPath(dir, "a\\b\\c")), "nested directory exists");
  Check(platform::WriteWholeFile(platform::JoinPath(dir, "a\\f\xc3\xa9.txt"), "x", 0600).has_value(), "WriteWholeFile");
  auto listed = platform::ListDir(platform::JoinPath(dir, "a"));
  Check(listed && listed->size() == 2, "ListDir sees two entries");
  bool sawFile = false;
  if (listed) {
    for (const auto& e : *listed) sawFile |= e.name == "f\xc3\xa9.txt" && !e.isDirectory;
  }
  Check(sawFile, "ListDir names the file in UTF-8");
  Check(platform::WriteWholeFile(platform::JoinPath(dir, "a\\ro.txt"), "r", 0400).has_value(), "read-only file");
  platform::RemoveTree(platform::JoinPath(dir, "a"));
  Check(!platform::IsDirectory(platform::JoinPath(dir, "a")), "RemoveTree removes read-only files and subdirectories");
  {
    auto log = platform::AppendFile::Open(platform::JoinPath(dir, "log.txt"), 0600);
    Check(log.has_value(), "AppendFile::Open");
    if (log) {
      log->Write("one\n");
      log->Write("two\n");
    }
  }

  // Environment.
  SetVar("VELMO_CHECK", "v\xc3\xa9");
  CheckEqual(platform::GetEnv("VELMO_CHECK").value_or("(unset)"), "v\xc3\xa9", "GetEnv after SetEnv");
  Check(platform::UnsetEnv("VELMO_CHECK").has_value(), "UnsetEnv");
  Check(!platform::GetEnv("VELMO_CHECK").has_value(), "GetEnv after UnsetEnv");

  // Program lookup: bin1 empty, bin2 has tool.EXE, bin3 has a directory
  // named tool.exe, cwd has tool.exe.
  for (const char* sub : {"bin1", "bin2", "bin3\\tool.exe", "cwd"}) {
    Check(platform::MakeDirs(platform::JoinPath(dir, sub), 0700).has_value(), std::string("mkdir ") + sub);
  }
  Check(platform::WriteWholeFile(platform::JoinPath(dir, "bin2\\tool.EXE"), "", 0600).has_value(), "tool.EXE");
  Check(platform::WriteWholeFile(platform::JoinPath(dir, "cwd\\tool.exe"), "", 0600).has_value(), "cwd tool.exe");
  const std::string bin1 = platform::JoinPath(dir, "bin1"), bin2 = platform::JoinPath(dir, "bin2"),
                    bin3 = platform::JoinPath(dir, "bin3");
  const std::string savedPath = platform::GetEnv("PATH").value_or("");
  const std::string savedPathext = platform::GetEnv("PATHEXT").value_or("");
  auto saved = platform::WorkingDirectory();
  Check(saved.has_value() && platform::SetWorkingDirectory(platform::JoinPath(dir, "cwd")).has_value(), "chdir");
  struct LookupCase {
    std::string path, pathext, name, want;
  };
  const std::string notFound = "error: exec: \"tool\": executable file not found in %PATH%";
  const std::string relative = "error: exec: \"tool\": cannot run executable found relative to current directory";
  const LookupCase cases[] = {
      {bin1 + ";" + bin2, ".COM;.EXE", "tool", Lower(bin2 + "\\tool.exe")},
      {bin1 + ";" + bin2, ".com;.exe", "tool", Lower(bin2 + "\\tool.exe")},
      {bin1 + ";" + bin2, "COM;EXE", "tool", Lower(bin2 + "\\tool.exe")},
      {bin1 + ";" + bin2, ".COM;.EXE", "tool.exe", Lower(bin2 + "\\tool.exe")},
      {bin1 + ";" + bin2, ".COM;.EXE", "TOOL.Exe", Lower(bin2 + "\\tool.exe")},
      {bin3 + ";" + bin2, ".EXE", "tool", Lower(bin2 + "\\tool.exe")},
      {"\"" + bin2 + "\"", ".EXE", "tool", Lower(bin2 + "\\tool.exe")},
      {bin1, ".EXE", "tool", relative},  // only the current directory has it
      {bin1, ".BAT", "tool", notFound},
      {".;" + bin1, ".EXE", "tool", relative},
      {".;" + bin2, ".EXE", "tool", Lower(bin2 + "\\tool.exe")},
  };
  for (const auto& c : cases) {
    SetVar("PATH", c.path);
    SetVar("PATHEXT", c.pathext);
    CheckEqual(Found(platform::FindProgram(c.name)), c.want, "FindProgram(" + c.name + ") PATH=" + c.path + " PATHEXT=" + c.pathext);
  }
  SetVar("NoDefaultCurrentDirectoryInExePath", "1");
  SetVar("PATH", bin1);
  CheckEqual(Found(platform::FindProgram("tool")), notFound, "FindProgram without the implicit current directory");
  Check(platform::UnsetEnv("NoDefaultCurrentDirectoryInExePath").has_value(), "unset NoDefault…");
  SetVar("PATH", savedPath);
  SetVar("PATHEXT", savedPathext);
  if (saved) Check(platform::SetWorkingDirectory(*saved).has_value(), "chdir back");

  // Children: arguments one by one, standard input from NUL, exit status.
  const std::vector<std::string> args = {"plain", "", "two words", "quote\"inside", "back\\slash\\", "tail\\\\\"",
                                         "caf\xc3\xa9", "$env:PATH", "O'Brien"};
  std::string wantOut;
  for (const auto& a : args) wantOut += "[" + a + "]\n";
  wantOut += "stdin=0\n";
  const Run echoed = Exec(echo, args);
  CheckEqual(ErrorOf(echoed.status), "(success)", "RunProgram argv_echo");
  // The two streams may interleave; each keeps its order.
  std::string gotOut, gotErr;
  for (size_t start = 0, end; start < echoed.output.size(); start = end + 1) {
    end = echoed.output.find('\n', start);
    if (end == std::string::npos) end = echoed.output.size();
    const std::string line = echoed.output.substr(start, end - start) + "\n";
    (line == "to stderr\n" || line == "no line feed\n" ? gotErr : gotOut) += line;
  }
  CheckEqual(gotOut, wantOut, "arguments arrive unchanged, standard input is empty");
  CheckEqual(gotErr, "to stderr\nno line feed\n", "standard error lines");

  SetVar("ARGV_ECHO_EXIT", "3");
  CheckEqual(ErrorOf(Exec(echo, {}).status), "exit status 3", "exit status 3");
  SetVar("ARGV_ECHO_EXIT", "70000");
  CheckEqual(ErrorOf(Exec(echo, {}).status), "exit status 0x11170", "exit status in hexadecimal");
  Check(platform::UnsetEnv("ARGV_ECHO_EXIT").has_value(), "unset ARGV_ECHO_EXIT");

  // A program found through PATH and PATHEXT, with CR LF line ends.
  const Run cmd = Exec("cmd", {"/c", "echo hello& echo second"});
  CheckEqual(ErrorOf(cmd.status), "(success)", "cmd found on PATH");
  CheckEqual(cmd.output, "hello\nsecond\n", "cmd output with CR LF removed");
  CheckEqual(ErrorOf(Exec("velmo-no-such-program", {}).status),
             "exec: \"velmo-no-such-program\": executable file not found in %PATH%", "not found");

  platform::RemoveTree(dir);
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
