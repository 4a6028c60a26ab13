// The process runner on Windows with real Windows children (the helper
// programs of tests/windows): argument quoting, standard input, exit
// statuses, lookup through PATH and PATHEXT, line splitting and both streams
// at once. Built into the suite on Windows only; runs under Wine in
// `make test-windows`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/runner.h"
#include "support/os.h"
#include "support/scoped_env.h"

namespace velmo {
namespace {

using testing::HelperProgram;
using testing::ScopedEnv;

struct RunnerOutcome {
  std::string status;  // "(success)" or the error
  std::string output;  // every line followed by "\n"
};

RunnerOutcome RunRunner(const std::string& program, const std::vector<std::string>& args) {
  std::string output;
  const Status status = process::RunProgram(
      program, args, [&output](std::string_view line, LinePiece) { output.append(line).append("\n"); });
  return {status ? "(success)" : status.error().message, output};
}

TEST(WindowsRunnerTest, ArgumentsArriveOneByOneAndStandardInputIsEmpty) {
  const std::vector<std::string> args = {"plain", "", "two words", "quote\"inside", "back\\slash\\", "tail\\\\\"",
                                         "caf\xc3\xa9", "$env:PATH", "O'Brien"};
  std::string wantOut;
  for (const auto& a : args) wantOut += "[" + a + "]\n";
  wantOut += "stdin=0\n";
  const RunnerOutcome echoed = RunRunner(HelperProgram("argv_echo"), args);
  EXPECT_EQ(echoed.status, "(success)");
  // The two streams may interleave; each keeps its order.
  std::string gotOut, gotErr;
  for (size_t start = 0, end; start < echoed.output.size(); start = end + 1) {
    end = echoed.output.find('\n', start);
    if (end == std::string::npos) end = echoed.output.size();
    const std::string line = echoed.output.substr(start, end - start) + "\n";
    (line == "to stderr\n" || line == "no line feed\n" ? gotErr : gotOut) += line;
  }
  EXPECT_EQ(gotOut, wantOut) << "arguments arrive unchanged, standard input is empty";
  EXPECT_EQ(gotErr, "to stderr\nno line feed\n") << "standard error lines";
}

TEST(WindowsRunnerTest, ExitStatusesInDecimalAndHexadecimal) {
  struct Case {
    std::string exit, status;
  };
  const Case cases[] = {{"3", "exit status 3"}, {"70000", "exit status 0x11170"}};
  for (const auto& c : cases) {
    ScopedEnv status("ARGV_ECHO_EXIT", c.exit);
    EXPECT_EQ(RunRunner(HelperProgram("argv_echo"), {}).status, c.status) << c.exit;
  }
}

TEST(WindowsRunnerTest, ProgramsAreFoundThroughPathAndPathext) {
  // cmd ends its lines with CR LF.
  const RunnerOutcome cmd = RunRunner("cmd", {"/c", "echo hello& echo second"});
  EXPECT_EQ(cmd.status, "(success)") << "cmd found on PATH";
  EXPECT_EQ(cmd.output, "hello\nsecond\n") << "cmd output with CR LF removed";
  EXPECT_EQ(RunRunner("velmo-no-such-program", {}).status,
            "exec: \"velmo-no-such-program\": executable file not found in %PATH%");
}

TEST(WindowsRunnerTest, LinesAreSplitAtLineFeedsWithOneCarriageReturnRemoved) {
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

TEST(WindowsRunnerTest, BothStreamsAreReadAtOnce) {
  // More than a pipe holds on each stream: a runner that read one stream to
  // its end before the other would wait for ever.
  const RunnerOutcome got = RunRunner(HelperProgram("line_printer"),
                                      {"outn=20000:0123456789abcdef\\n", "err=to stderr\\n", "outn=20000:fedcba9876543210\\n"});
  EXPECT_EQ(got.status, "(success)");
  EXPECT_EQ(got.output.size(), 40000u * 17u + 10u);
}

}  // namespace
}  // namespace velmo
