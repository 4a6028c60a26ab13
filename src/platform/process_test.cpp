#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/os.h"

namespace velmo::platform {
namespace {

TEST(ExitStatusTest, Describe) {
  struct Case {
    ExitStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{.code = 1}, "exit status 1"},
      {{.code = 3}, "exit status 3"},
      {{.code = 255}, "exit status 255"},
      {{.code = 65535}, "exit status 65535"},
      {{.code = 65536}, "exit status 0x10000"},
      {{.code = 0xC0000005}, "exit status 0xc0000005"},
      {{.code = 0xFFFFFFFF}, "exit status 0xffffffff"},
      {{.signaled = true, .signal = 9, .signalName = "SIGKILL"}, "killed by signal SIGKILL"},
      {{.signaled = true, .signal = 6, .signalName = "SIGABRT", .coreDumped = true},
       "killed by signal SIGABRT (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.Describe(), c.want);
  EXPECT_TRUE(ExitStatus{}.Success());
  EXPECT_FALSE(ExitStatus{.code = 1}.Success());
  EXPECT_FALSE((ExitStatus{.signaled = true, .signal = 9}.Success()));
}

TEST(ChildProcessTest, StartFailureIsReportedWithoutAChild) {
  VELMO_SKIP_ON_WINDOWS("asserts the POSIX path and error text; the Windows texts are checked in "
                        "tests/windows/runner_windows_test.cpp");
  const auto child = ChildProcess::Start({.program = "/nonexistent/velmo-program", .args = {}, .env = std::nullopt});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "fork/exec /nonexistent/velmo-program: no such file or directory");
}

}  // namespace
}  // namespace velmo::platform
