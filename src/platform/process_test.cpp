#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/process_tree.h"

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

TEST(ProcessTreeTest, TrackingIdIsOneWordOfTheVariable) {
  using namespace std::string_literals;
  struct Case {
    std::string environment;
    bool carries;
  };
  const Case cases[] = {
      {"VELMO_PROCESS_TREE=abc\0"s, true},
      {"A=1\0VELMO_PROCESS_TREE=abc\0B=2\0"s, true},
      {"VELMO_PROCESS_TREE=outer abc\0"s, true},
      {"VELMO_PROCESS_TREE=abc inner\0"s, true},
      {"VELMO_PROCESS_TREE=x abc y\0"s, true},
      {"VELMO_PROCESS_TREE=abc"s, true},  // no final NUL byte
      {"VELMO_PROCESS_TREE=abcd\0"s, false},
      {"VELMO_PROCESS_TREE=xabc\0"s, false},
      {"VELMO_PROCESS_TREE=\0"s, false},
      {"OTHER=abc\0"s, false},
      {"X_VELMO_PROCESS_TREE=abc\0"s, false},
      {"VELMO_PROCESS_TREEX=abc\0"s, false},
      {"A=VELMO_PROCESS_TREE=abc\0"s, false},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CarriesTrackingId(c.environment, "abc"), c.carries) << c.environment;
  EXPECT_FALSE(CarriesTrackingId("VELMO_PROCESS_TREE=\0"s, ""));

  EXPECT_EQ(AppendTrackingId("", "id2"), "id2");
  EXPECT_EQ(AppendTrackingId("id1", "id2"), "id1 id2");
  EXPECT_EQ(AppendTrackingId("id0 id1 ", "id2"), "id0 id1 id2");
}

TEST(ProcessTreeTest, TreeIsTheChildItsGroupTheMarkedAndTheirDescendants) {
  constexpr int64_t kSelf = 100;   // the wizard
  constexpr int64_t kChild = 200;  // the step's child, leader of group 200
  const std::vector<ProcessEntry> processes = {
      {.pid = 1, .parent = 0, .group = 1},
      {.pid = kSelf, .parent = 1, .group = kSelf, .marked = true},  // never, even when marked
      {.pid = kChild, .parent = kSelf, .group = kChild},
      {.pid = 201, .parent = kChild, .group = kChild},               // a child in the group
      {.pid = 202, .parent = 1, .group = kChild},                     // an orphan still in the group
      {.pid = 203, .parent = 1, .group = 203, .marked = true},        // setsid and double-forked
      {.pid = 204, .parent = 203, .group = 203},                      // its child, environment cleared
      {.pid = 205, .parent = 201, .group = 205},                      // left the group, environment cleared
      {.pid = 206, .parent = 1, .group = 206},                        // left everything: out of reach
      {.pid = 207, .parent = kChild, .group = kChild, .ended = true}, // a zombie
      {.pid = 208, .parent = 207, .group = 208},                      // child of the zombie
      {.pid = 300, .parent = kSelf, .group = 300},                    // another child of the wizard
      {.pid = 301, .parent = 300, .group = 300, .marked = false},
  };
  EXPECT_EQ(TreeMembers(processes, kChild, kSelf), (std::vector<int64_t>{kChild, 201, 202, 203, 204, 205, 208}));

  // Once the child has ended, the rest is still found.
  std::vector<ProcessEntry> ended = processes;
  ended[2].ended = true;
  EXPECT_EQ(TreeMembers(ended, kChild, kSelf), (std::vector<int64_t>{201, 202, 203, 204, 205, 208}));
  EXPECT_EQ(TreeMembers({}, kChild, kSelf), std::vector<int64_t>{});
}

TEST(EnvironmentWithTest, SetsEntriesInPlaceOrAppendsThem) {
  const std::vector<std::string> base = {"PATH=/bin", "=C:=C:\\dir", "HOME=/home/o", "EMPTY="};
  struct Case {
    std::vector<std::string> additions;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, base},
      {{"NEW=1"}, {"PATH=/bin", "=C:=C:\\dir", "HOME=/home/o", "EMPTY=", "NEW=1"}},
      {{"HOME=/x", "EMPTY=full"}, {"PATH=/bin", "=C:=C:\\dir", "HOME=/x", "EMPTY=full"}},
      {{"A=1", "A=2"}, {"PATH=/bin", "=C:=C:\\dir", "HOME=/home/o", "EMPTY=", "A=2"}},
      {{"PATH=a=b"}, {"PATH=a=b", "=C:=C:\\dir", "HOME=/home/o", "EMPTY="}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvironmentWith(base, c.additions), c.expected) << (c.additions.empty() ? "" : c.additions[0]);
  }
#ifdef _WIN32
  EXPECT_EQ(EnvironmentWith({"Path=C:\\a", "x=1"}, {"PATH=C:\\b"}), (std::vector<std::string>{"PATH=C:\\b", "x=1"}));
#else
  EXPECT_EQ(EnvironmentWith({"Path=/a", "x=1"}, {"PATH=/b"}), (std::vector<std::string>{"Path=/a", "x=1", "PATH=/b"}));
#endif
}

}  // namespace
}  // namespace velmo::platform
