// The Windows implementation of the platform layer and the process runner,
// with real Windows children (tests/windows/*.cpp helper programs). Built
// into the suite on Windows only; runs under Wine in `make test-windows`.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "process/runner.h"
#include "support/os.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::HelperProgram;

void Check(bool ok, const std::string& what) { EXPECT_TRUE(ok) << what; }

void CheckEqual(const std::string& got, const std::string& want, const std::string& what) {
  EXPECT_EQ(got, want) << what;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string Found(const Result<std::string>& r) { return r ? Lower(*r) : "error: " + r.error().message; }

void SetVar(const std::string& name, const std::string& value) { Check(platform::SetEnv(name, value).has_value(), "setenv " + name); }

struct ExecResult {
  Status status;
  std::string output;
};

// Every line the runner hands over, followed by "\n".
ExecResult Exec(const std::string& program, const std::vector<std::string>& args) {
  ExecResult r;
  r.status = process::RunProgram(program, args,
                                 [&r](std::string_view line, LinePiece) { r.output.append(line).append("\n"); });
  return r;
}

std::string ErrorOf(const Status& s) { return s ? "(success)" : s.error().message; }

TEST(WindowsPlatformTest, FilesEnvironmentLookupAndChildren) {
  const std::string echo = HelperProgram("argv_echo");

  // Directories and files.
  const std::string temp = platform::TempDir();
  Check(platform::IsDirectory(temp), "TempDir is a directory: " + temp);
  auto root = platform::MakeUniqueDir(temp, "velmo-check-", 0700);
  Check(root.has_value(), "MakeUniqueDir");
  ASSERT_TRUE(root);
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
  const ExecResult echoed = Exec(echo, args);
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
  const ExecResult cmd = Exec("cmd", {"/c", "echo hello& echo second"});
  CheckEqual(ErrorOf(cmd.status), "(success)", "cmd found on PATH");
  CheckEqual(cmd.output, "hello\nsecond\n", "cmd output with CR LF removed");
  CheckEqual(ErrorOf(Exec("velmo-no-such-program", {}).status),
             "exec: \"velmo-no-such-program\": executable file not found in %PATH%", "not found");

  platform::RemoveTree(dir);
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

using testing::HelperProgram;

struct RunnerOutcome {
  std::string status;
  std::string output;  // every line followed by "\n"
};

RunnerOutcome RunRunner(const std::string& program, const std::vector<std::string>& args) {
  std::string output;
  const Status status = process::RunProgram(
      program, args, [&output](std::string_view line, LinePiece) { output.append(line).append("\n"); });
  return {status ? "(success)" : status.error().message, output};
}

TEST(WindowsProcessTest, LinesAreSplitAtLineFeedsWithOneCarriageReturnRemoved) {
  struct Case {
    std::vector<std::string> steps;
    std::string output;
    std::string status;
  };
  const Case cases[] = {
      {{"out=a\\r\\nb\\n\\nc"}, "a\nb\n\nc\n", "(success)"},
      {{"out=one\\rtwo\\r\\r\\n"}, "one\rtwo\r\n", "(success)"},
      {{"out=ends with a line feed\\n"}, "ends with a line feed\n", "(success)"},
      {{"out=caf\\xc3\\xa9 \\xff\\n"}, "caf\xc3\xa9 \xff\n", "(success)"},
      {{"out=before\\n", "exit=3"}, "before\n", "exit status 3"},
      {{"exit=0xC0000005"}, "", "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    const RunnerOutcome got = RunRunner(HelperProgram("line_printer"), c.steps);
    EXPECT_EQ(got.output, c.output) << c.steps[0];
    EXPECT_EQ(got.status, c.status) << c.steps[0];
  }
}

TEST(WindowsProcessTest, BothStreamsAreReadAtOnce) {
  // More than a pipe holds on each stream: a runner that read one stream to
  // its end before the other would wait for ever.
  const RunnerOutcome got = RunRunner(HelperProgram("line_printer"),
                                {"outn=20000:0123456789abcdef\\n", "err=to stderr\\n", "outn=20000:fedcba9876543210\\n"});
  EXPECT_EQ(got.status, "(success)");
  EXPECT_EQ(got.output.size(), 40000u * 17u + 10u);
}

TEST(WindowsProcessTest, KillEndsTheChildWithItsGrandchildren) {
  // The grandchild holds the pipes; without the job it would keep the
  // streams open for its whole minute.
  auto child = platform::ChildProcess::Start({.program = HelperProgram("sleeper"), .args = {"60000", "child"}});
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  char buffer[256];
  while (out.find('\n') == std::string::npos) {
    auto n = child->Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    out.append(buffer, *n);
  }
  ASSERT_TRUE(out.starts_with("grandchild ")) << out;
  const auto start = std::chrono::steady_clock::now();
  child->Kill();
  while (true) {
    auto n = child->Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    if (!n || *n == 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the grandchild outlived its parent's job";
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
}

TEST(WindowsProcessTest, AnAbandonedChildEndsWithItsGrandchildren) {
  auto dir = platform::MakeUniqueDir(platform::TempDir(), "velmo-job-", 0700);
  ASSERT_TRUE(dir);
  const std::string marker = platform::JoinPath(*dir, "grandchild-done");
  {
    auto child = platform::ChildProcess::Start(
        {.program = HelperProgram("sleeper"), .args = {"1500", "child", marker}});
    ASSERT_TRUE(child) << child.error().message;
    char buffer[256];
    auto n = child->Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    // Dropped here without waiting, as when the wizard quits during a step.
  }
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(platform::RemoveFile(marker).has_value())
      << "the grandchild outlived the job and finished its sleep";
  platform::RemoveTree(*dir);
}

// The process id after "grandchild " in the output, or 0.
DWORD GrandchildIn(const std::string& output) {
  const size_t at = output.find("grandchild ");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::strtoul(output.c_str() + at + 11, nullptr, 10));
}

// Whether the process has ended (or is gone) within limit: a positive signal,
// not a pause.
bool EndsWithin(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// A child that ends by itself leaves what it started without its pipes (an
// installer started by Start-Process without -Wait) running: its job is not
// ended with the step.
TEST(WindowsProcessTest, NormalEndLeavesADetachedGrandchildRunning) {
  auto dir = platform::MakeUniqueDir(platform::TempDir(), "velmo-job-", 0700);
  ASSERT_TRUE(dir);
  const std::string marker = platform::JoinPath(*dir, "grandchild-done");
  const RunnerOutcome got = RunRunner(HelperProgram("sleeper"), {"0", "detach", "1500", marker});
  EXPECT_EQ(got.status, "(success)");
  ASSERT_NE(GrandchildIn(got.output), 0u) << got.output;
  EXPECT_TRUE(EndsWithin(GrandchildIn(got.output), 30s)) << "the grandchild never finished";
  EXPECT_TRUE(platform::RemoveFile(marker).has_value()) << "the grandchild was ended with the step";
  platform::RemoveTree(*dir);
}

// A stop ends the whole job at once, what left the pipes included.
TEST(WindowsProcessTest, StopEndsTheJobWithADetachedGrandchild) {
  std::stop_source stop;
  std::string output;
  std::mutex mu;
  std::thread stopper([&] {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (GrandchildIn(output) != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  const Status status = process::RunProgram(HelperProgram("sleeper"), {"60000", "detach", "60000"},
                                            [&](std::string_view line) {
                                              std::lock_guard lock(mu);
                                              output.append(line).append("\n");
                                            },
                                            stop.get_token());
  stopper.join();
  EXPECT_FALSE(status);
  EXPECT_TRUE(EndsWithin(GrandchildIn(output), 10s)) << "the detached grandchild outlived the stop";
}

// The urgent end of every tree (a second Ctrl-C) ends every running child's
// job; a child already waited for is left alone.
TEST(WindowsProcessTest, EndEveryTreeEndsTheJobsOfRunningChildren) {
  auto child = platform::ChildProcess::Start(
      {.program = HelperProgram("sleeper"), .args = {"60000", "detach", "60000"}, .mergeErrorIntoOutput = true});
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  char buffer[256];
  while (out.find('\n') == std::string::npos) {
    auto n = child->Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    out.append(buffer, *n);
  }
  const DWORD grandchild = GrandchildIn(out);
  ASSERT_NE(grandchild, 0u) << out;
  platform::EndEveryTree();
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
  EXPECT_TRUE(EndsWithin(grandchild, 10s));
}

}  // namespace
}  // namespace velmo
