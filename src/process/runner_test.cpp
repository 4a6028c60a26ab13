#include "process/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "support/fake_platform.h"
#include "support/marked_processes.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/wizard_process.h"

namespace velmo::process {
namespace {

// What one RunProgram handed over: every line followed by "\n", in the order
// of delivery.
struct Outcome {
  Status status;
  std::string output;

  std::string Error() const { return status ? "(success)" : status.error().message; }
};

// A sink that keeps what it is given; it may be looked at while the child runs.
class Collector {
 public:
  LineSink Sink() {
    return [this](std::string_view line, LinePiece) {
      // The runner never calls the sink twice at once.
      EXPECT_FALSE(inCall_.exchange(true));
      {
        std::lock_guard lock(mu_);
        outcome_.output.append(line).append("\n");
      }
      inCall_ = false;
    };
  }
  std::string Output() const {
    std::lock_guard lock(mu_);
    return outcome_.output;
  }
  Outcome Take(Status status) {
    std::lock_guard lock(mu_);
    outcome_.status = std::move(status);
    return std::move(outcome_);
  }

 private:
  mutable std::mutex mu_;
  Outcome outcome_;
  std::atomic<bool> inCall_{false};
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_SKIP_ON_WINDOWS("runs bash scripts (and POSIX signals); tests/windows/runner_windows_test.cpp runs the "
                          "runner with Windows helper programs");
  }

  // Writes a bash script into the test's directory and returns its path.
  std::string Script(const std::string& body) {
    const std::string path = platform::JoinPath(dir_.Path(), "script" + std::to_string(++scripts_) + ".sh");
    EXPECT_TRUE(platform::WriteWholeFile(path, body, 0600));
    return path;
  }

  Outcome Run(const std::string& program, const std::vector<std::string>& args) {
    Collector collector;
    Status status = RunProgram(program, args, collector.Sink());
    return collector.Take(std::move(status));
  }

  Outcome RunBash(const std::string& body, std::vector<std::string> args = {}) {
    args.insert(args.begin(), Script(body));
    return Run("bash", args);
  }

  testing::ScopedTempDir dir_;
  int scripts_ = 0;
};

TEST_F(ProcessRunnerTest, SplitsLinesOfBothStreams) {
  struct Case {
    std::string printf;  // the format that printf writes
    std::string want;
  };
  const Case cases[] = {
      {R"(a\r\nb\n\nc)", "a\nb\n\nc\n"},
      {R"(x\r\r\n)", "x\r\n"},
      {"", ""},
      {R"(\n)", "\n"},
      {R"(\n\n)", "\n\n"},
      {R"(one\rtwo\rthree\n)", "one\rtwo\rthree\n"},
      {R"(no line feed)", "no line feed\n"},
      {R"(caf\xc3\xa9 \xff raw\n)", "caf\xc3\xa9 \xff raw\n"},
  };
  for (const auto& c : cases) {
    for (const char* redirect : {"", " >&2"}) {
      const Outcome got = RunBash("printf '" + c.printf + "'" + redirect + "\n");
      EXPECT_TRUE(got.status) << c.printf << redirect << ": " << got.Error();
      EXPECT_EQ(got.output, c.want) << "printf '" << c.printf << "'" << redirect;
    }
  }
}

// Both streams share one pipe, so lines arrive in the order the script wrote
// them, whichever stream each went to.
TEST_F(ProcessRunnerTest, BothStreamsArriveInTheOrderWritten) {
  std::string alternating;
  for (int i = 1; i <= 3000; ++i) alternating += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"echo o1\necho e1 >&2\necho o2\necho e2 >&2\n", "o1\ne1\no2\ne2\n"},
      {"echo e1 >&2\necho o1\n", "e1\no1\n"},
      // Two lines, then a sign-in prompt on the error stream.
      {"echo one\necho two\necho 'enter the code ABCD-1234' >&2\n", "one\ntwo\nenter the code ABCD-1234\n"},
      {"echo before\necho '##VELMO-RESULT## k=v' >&2\necho after\n", "before\n##VELMO-RESULT## k=v\nafter\n"},
      {"(echo sub-out; echo sub-err >&2)\necho after >&2\necho last\n", "sub-out\nsub-err\nafter\nlast\n"},
      // A line begun on one stream and ended on the other is one line, as on
      // a terminal.
      {"printf 'half '\nprintf 'whole\\n' >&2\n", "half whole\n"},
      {"printf 'no line feed' >&2\n", "no line feed\n"},
      {"for i in $(seq 1 3000); do echo \"out $i\"; echo \"err $i\" >&2; done\n", alternating},
  };
  for (const auto& c : cases) {
    const Outcome got = RunBash(c.script);
    ASSERT_TRUE(got.status) << c.script << ": " << got.Error();
    EXPECT_EQ(got.output, c.want) << c.script.substr(0, 80);
  }
}

TEST_F(ProcessRunnerTest, ExitStatusAndSignalsFailTheStepAfterTheOutput) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"echo before\nexit 0\n", ""},
      {"echo before\nexit 3\n", "exit status 3"},
      {"echo before\nexit 255\n", "exit status 255"},
      {"echo before >&2\nfalse\n", "exit status 1"},
      {"echo before\nkill -KILL $$\n", "killed by signal SIGKILL"},
      {"echo before\nkill -TERM $$\n", "killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    const Outcome got = RunBash(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << c.body << ": " << got.Error();
    } else {
      EXPECT_EQ(got.Error(), c.error) << c.body;
    }
    EXPECT_EQ(got.output, "before\n") << c.body;
  }
}

TEST_F(ProcessRunnerTest, ProgramNotFoundStartsNothing) {
  testing::ScopedEnv path("PATH", dir_.Path());
  const Outcome got = Run("velmo-no-such-program", {"x"});
  EXPECT_EQ(got.Error(), "exec: \"velmo-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(got.output, "");

  const std::string notExecutable = Script("echo should not run\n");
  const Outcome direct = Run(notExecutable, {});
  EXPECT_FALSE(direct.status);
  EXPECT_NE(direct.Error().find(notExecutable), std::string::npos) << direct.Error();
  EXPECT_EQ(direct.output, "");
}

TEST_F(ProcessRunnerTest, ArgumentsArriveOneByOneUnchanged) {
  const std::vector<std::string> args = {"t1", "", "-Force", "two words", "quote\"s 'and' \\", "$HOME", "*", "a\nb"};
  const Outcome got = RunBash("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", args);
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_EQ(got.output, "[t1]\n[]\n[-Force]\n[two words]\n[quote\"s 'and' \\]\n[$HOME]\n[*]\n[a\nb]\n");
}

TEST_F(ProcessRunnerTest, ChildGetsNullInputAndTheWizardsEnvironmentAndDirectory) {
  testing::ScopedEnv mark("VELMO_RUNNER_TEST_MARK", "marked value");
  testing::ScopedWorkingDir cwd(dir_.Path());
  const Outcome got = RunBash(
      "cat; echo \"cat=$?\"\n"
      "read -r line; echo \"read=$?\"\n"
      "echo \"mark=$VELMO_RUNNER_TEST_MARK\"\n"
      "[ \"$(pwd -P)\" = \"$(readlink /proc/$PPID/cwd)\" ] && echo same-directory\n");
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_EQ(got.output, "cat=0\nread=1\nmark=marked value\nsame-directory\n");
}

TEST_F(ProcessRunnerTest, WaitsForGrandchildrenThatHoldTheStreams) {
  const Outcome got = RunBash(
      "(sleep 1; echo late; echo late-err >&2) &\n"
      "echo early\n"
      "exit 0\n");
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_EQ(got.output.find("early\n"), 0u) << got.output;
  EXPECT_NE(got.output.find("late\n"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("late-err\n"), std::string::npos) << got.output;
}

// A stop ends the whole tree: politely, and by force for what ignores that,
// also the processes that left it and no longer hold the pipe.
TEST_F(ProcessRunnerTest, StopEndsTheChildAndEverythingItStarted) {
  const std::string mark = testing::NewTestMark();
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"echo ready\nsleep 30\n", "killed by signal SIGTERM"},
      // The grandchild ignores SIGTERM and holds the streams; bash itself ends
      // at once, and the tree's end comes kKillAfter later.
      {"( trap '' TERM; while :; do sleep 0.1; done ) &\necho ready\nwait\n", "killed by signal SIGTERM"},
      {"trap '' TERM\necho ready\nwhile :; do sleep 0.1; done\n", "killed by signal SIGKILL"},
      {testing::EscapingProcessesScript(mark) + "echo ready\nsleep 30\n", "killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    Collector collector;
    std::thread stopper([&] {
      while (collector.Output().find("ready") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Everything the script started is running before the stop.
      if (c.script.find(mark) != std::string::npos) {
        while (testing::MarkedProcesses(mark).size() < testing::kEscapingProcesses) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const Status status = RunProgram("bash", {Script(c.script)}, collector.Sink(), stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(status) << c.script;
    EXPECT_EQ(status.error().message, c.error) << c.script;
    // Far below the 30 s the first script would sleep; no upper bound tighter
    // than that is relied on.
    EXPECT_LT(took, std::chrono::seconds(25)) << c.script;
  }
  EXPECT_EQ(testing::MarkedProcessesLeftAfter(mark, std::chrono::seconds(1)), std::vector<int>{});
}

// When the child ends by itself, what it started on purpose keeps running.
TEST_F(ProcessRunnerTest, NormalEndLeavesWhatTheChildStartedRunning) {
  const std::string mark = testing::NewTestMark();
  const Outcome got = RunBash(testing::EscapingProcessesScript(mark));
  ASSERT_TRUE(got.status) << got.Error();
  // Each of them shows up (some may still be starting) and stays.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> left = testing::MarkedProcesses(mark);
  while (left.size() < testing::kEscapingProcesses && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = testing::MarkedProcesses(mark);
  }
  EXPECT_EQ(left.size(), testing::kEscapingProcesses);
  std::vector<std::string> kill = {"-KILL"};
  for (const int pid : left) kill.push_back(std::to_string(pid));
  EXPECT_TRUE(Run("kill", kill).status);
}

// The child leads a session of its own, with no controlling terminal, and its
// environment carries a tracking id appended to the one it inherited.
TEST_F(ProcessRunnerTest, ChildRunsInASessionOfItsOwnWithATrackingId) {
  testing::ScopedEnv outer("VELMO_PROCESS_TREE", "outer1 outer2");
  const Outcome got = RunBash(
      "read -r -a stat </proc/$$/stat\n"
      "[ \"${stat[5]}\" = \"$$\" ] && echo session-leader\n"
      "[ \"${stat[4]}\" = \"$$\" ] && echo group-leader\n"
      "[ \"${stat[6]}\" = 0 ] && echo no-terminal\n"
      "echo \"tree=$VELMO_PROCESS_TREE\"\n");
  ASSERT_TRUE(got.status) << got.Error();
  EXPECT_TRUE(std::regex_match(got.output, std::regex("session-leader\ngroup-leader\nno-terminal\n"
                                                      "tree=outer1 outer2 [0-9a-f]{16}\n")))
      << got.output;
}

TEST_F(ProcessRunnerTest, OverlongLineArrivesInPiecesAndReadingGoesOn) {
  const Outcome got = RunBash(
      "head -c 3145728 /dev/zero | tr '\\0' x\n"
      "echo\n"
      "echo after\n"
      "head -c 1048577 /dev/zero | tr '\\0' y >&2\n");
  ASSERT_TRUE(got.status) << got.Error();
  const std::string mib(1024 * 1024, 'x');
  const std::string ys(1024 * 1024, 'y');
  EXPECT_TRUE(got.output == mib + "\n" + mib + "\n" + mib + "\nafter\n" + ys + "\ny\n")
      << "output of " << got.output.size() << " bytes";
}

TEST_F(ProcessRunnerTest, OutputIsVisibleWhileTheChildRuns) {
  const std::string go = platform::JoinPath(dir_.Path(), "go");
  const std::string script = Script(
      "echo first\n"
      "for i in $(seq 1 300); do [ -e \"$1\" ] && break; sleep 0.1; done\n"
      "echo second\n");
  Collector collector;
  Status status;
  std::thread runner([&] { status = RunProgram("bash", {script, go}, collector.Sink()); });
  // The first line shows up while the script is still waiting for "go".
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = collector.Output() == "first\n";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(platform::WriteWholeFile(go, "", 0600));
  runner.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(status) << status.error().message;
  EXPECT_EQ(collector.Output(), "first\nsecond\n");
}

// The child holds nothing of the wizard's: not its listening socket, not its
// files, not the pipes of other children, even those started at the same time.
TEST_F(ProcessRunnerTest, ChildInheritsOnlyTheStandardStreams) {
  testing::FakePlatform listener;
  auto log = platform::AppendFile::Open(platform::JoinPath(dir_.Path(), "log"), 0600);
  ASSERT_TRUE(log);
  auto other = platform::ChildProcess::Start({.program = "/bin/sleep", .args = {"30"}, .env = std::nullopt});
  ASSERT_TRUE(other) << other.error().message;

  // ls opens the listing as descriptor 3.
  const Outcome single = Run("ls", {"/proc/self/fd"});
  EXPECT_TRUE(single.status) << single.Error();
  EXPECT_EQ(single.output, "0\n1\n2\n3\n");

  // Two runs starting children at once, over and over.
  int failures = 0;
  std::string firstFailure;
  std::mutex failuresMu;
  auto runMany = [&] {
    for (int i = 0; i < 40; ++i) {
      const Outcome got = Run("ls", {"/proc/self/fd"});
      if (got.output != "0\n1\n2\n3\n") {
        std::lock_guard lock(failuresMu);
        if (failures++ == 0) firstFailure = got.output;
      }
    }
  };
  std::thread a(runMany);
  std::thread b(runMany);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0) << "first listing: " << firstFailure;

  other->Kill();
  EXPECT_TRUE(other->Wait());
}

}  // namespace
}  // namespace velmo::process
