// A step's processes stay contained, through the real program: cancel, quit,
// a hang-up and a double Ctrl-C end everything a script started, also what
// left its tree; a prompt on /dev/tty or on standard input fails at once; the
// two output streams keep the order the script wrote them in.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/program_lookup.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/marked_processes.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Interleavings of the two streams and the output each must give.
struct Interleaving {
  const char* script;
  const char* output;
};
const Interleaving kInterleavings[] = {
    {"echo o1\necho e1 >&2\necho o2\necho e2 >&2\n", "o1\ne1\no2\ne2\n"},
    {"echo e1 >&2\necho e2 >&2\necho o1\n", "e1\ne2\no1\n"},
    {"echo one\necho two\necho 'To sign in, enter the code ABCD-1234' >&2\n",
     "one\ntwo\nTo sign in, enter the code ABCD-1234\n"},
    {"echo '##VELMO-RESULT## fromErr=e' >&2\necho '##VELMO-RESULT## fromOut=o'\n",
     "##VELMO-RESULT## fromErr=e\n##VELMO-RESULT## fromOut=o\n"},
    {"for i in 1 2 3 4 5 6 7 8 9 10; do echo \"out $i\"; echo \"err $i\" >&2; done\n",
     "out 1\nerr 1\nout 2\nerr 2\nout 3\nerr 3\nout 4\nerr 4\nout 5\nerr 5\n"
     "out 6\nerr 6\nout 7\nerr 7\nout 8\nerr 8\nout 9\nerr 9\nout 10\nerr 10\n"},
    {"printf 'a\\r\\n' >&2\nprintf 'b\\n\\nc'\n", "a\nb\n\nc\n"},
};

class ContainedChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_ = NewTestMark();
    const std::string escape = EscapingProcessesScript(mark_) + "echo ready\nsleep 300\n";
    const std::string tty = "read -r answer </dev/tty || exit 4\necho \"answer=$answer\"\n";
    const std::string input = "read -r answer\necho \"read=$? answer=$answer\"\ncat\necho \"cat=$?\"\n";
    json ordered = json::array();
    for (size_t i = 0; i < std::size(kInterleavings); ++i) {
      ordered.push_back(Script("order" + std::to_string(i), kInterleavings[i].script));
    }
    const json catalog = {
        {"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}},
        {"features",
         {{{"id", "escape"}, {"name", "Escape"}, {"steps", {Script("escape", escape)}}},
          {{"id", "tty"}, {"name", "Terminal prompt"}, {"steps", {Script("tty", tty)}}},
          {{"id", "input"}, {"name", "Input prompt"}, {"steps", {Script("input", input)}}},
          {{"id", "order"}, {"name", "Order"}, {"steps", ordered}}}}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");
  }

  json Script(const std::string& id, const std::string& text) {
    platform_.Reply("GET", "/scripts/" + id + ".sh", 200, text, "text/plain");
    return json{{"id", id},
                {"label", "Step " + id},
                {"kind", "bash"},
                {"scriptUrl", platform_.Origin() + "/scripts/" + id + ".sh"},
                {"scriptSha256", steps::Sha256Hex(text)}};
  }

  void StartWizard(WizardProcess::Options options = {}) {
    options.tmpDir = tmp_.Path();
    wizard_ = WizardProcess::Start(std::move(options));
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stdout() << wizard_->Stderr();
    http_ = wizard_->Http();
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  std::string StartRun(const std::string& feature) {
    auto res = http_->Post("/local/run", json{{"featureId", feature}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).at("runId").get<std::string>();
  }

  json Status(const std::string& id) {
    auto res = http_->Get("/local/run/status?id=" + id);
    if (!res || res->status != 200) return json::object();
    return json::parse(res->body);
  }

  // Starts the escaping feature and waits until the script and everything it
  // started run.
  std::string StartEscapingRun() {
    const std::string id = StartRun("escape");
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string output;
    while (std::chrono::steady_clock::now() < end) {
      const json status = Status(id);
      if (status.contains("steps")) output = status["steps"][0]["output"].get<std::string>();
      if (output.find("ready\n") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(output.find("ready\n"), std::string::npos) << output;
    // What the fragment started, and the script's own last sleep. A process
    // caught in the middle of exec reads as unmarked for a moment, so the
    // count that ended the wait is the one checked, never a second look.
    size_t seen = 0;
    while ((seen = MarkedProcesses(mark_).size()) < kEscapingProcesses + 1 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(seen, kEscapingProcesses + 1);
    return id;
  }

  std::string Log() const { return WizardLog(tmp_.Path()); }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  std::string mark_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

// How the run is ended, and the wizard's exit status (-1: it keeps running).
enum class Ending { kCancel, kQuit, kHangUp, kDoubleInterrupt };

class EndingTest : public ContainedChildrenTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, NoProcessOfTheStepIsLeftThreeSecondsLater) {
  StartWizard();
  const std::string id = StartEscapingRun();
  const pid_t wizard = static_cast<pid_t>(wizard_->Pid());
  const auto asked = std::chrono::steady_clock::now();
  int exitStatus = -1;
  switch (GetParam()) {
    case Ending::kCancel:
      ASSERT_EQ(http_->Post("/local/run/cancel?id=" + id, "", "application/json")->status, 200);
      break;
    case Ending::kQuit:
      ASSERT_EQ(http_->Post("/local/quit", "", "application/json")->status, 200);
      exitStatus = 0;
      break;
    case Ending::kHangUp:
      ASSERT_EQ(::kill(wizard, SIGHUP), 0);
      exitStatus = 129;
      break;
    case Ending::kDoubleInterrupt: {
      // The second comes once the first has cancelled the run, while the
      // wizard waits for the run's child to end (the TERM-ignoring loop
      // would keep it waiting for 2 s).
      ASSERT_EQ(::kill(wizard, SIGINT), 0);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!Status(id).value("done", false) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(::kill(wizard, SIGINT), 0);
      exitStatus = 130;
      break;
    }
  }
  const std::vector<int> left = MarkedProcessesLeftAfter(mark_, 3s);
  std::cout << "last process of the step gone after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  EXPECT_EQ(left, std::vector<int>{});
  if (exitStatus >= 0) {
    EXPECT_EQ(wizard_->WaitExit(30s), std::optional<int>(exitStatus)) << wizard_->Stderr();
  }
  if (GetParam() == Ending::kHangUp) {
    EXPECT_NE(Log().find("] [INFO] stopped by SIGHUP: 1 running run cancelled, scratch directory removed\n"),
              std::string::npos)
        << Log();
  }
  if (exitStatus >= 0) {
    // No scratch directory is left behind.
    EXPECT_EQ(EntriesStartingWith(tmp_.Path(), "velmo-setup-"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingTest,
                         ::testing::Values(Ending::kCancel, Ending::kQuit, Ending::kHangUp, Ending::kDoubleInterrupt),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                           switch (param.param) {
                             case Ending::kCancel: return "Cancel";
                             case Ending::kQuit: return "Quit";
                             case Ending::kHangUp: return "HangUp";
                             case Ending::kDoubleInterrupt: return "DoubleInterrupt";
                           }
                           return "Unknown";
                         });

// With the wizard started from a terminal, a script's prompt on /dev/tty
// fails at once: the step has no controlling terminal. (In the terminal's
// session it would be stopped for good by SIGTTIN.)
TEST_F(ContainedChildrenTest, PromptOnTheTerminalFailsAtOnce) {
  if (!platform::FindProgram("script")) GTEST_SKIP() << "no script(1) to give the wizard a terminal";
  StartWizard({.wrapper = "script", .wrapperArgs = {"-qfe", "/dev/null", "-c"}});
  const auto started = std::chrono::steady_clock::now();
  const std::string body = WaitForRunEnd(*http_, StartRun("tty"), 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.empty()) << "the step did not end";
  std::cout << "the /dev/tty step ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const json status = json::parse(body);
  const json& step = status["steps"][0];
  EXPECT_EQ(step["status"], "failed");
  EXPECT_EQ(step["error"], "exit status 4");
  EXPECT_NE(step["output"].get<std::string>().find("/dev/tty: No such device or address\n"), std::string::npos)
      << step["output"];
}

TEST_F(ContainedChildrenTest, ReadingStandardInputEndsAtOnce) {
  StartWizard();
  const json status = json::parse(WaitForRunEnd(*http_, StartRun("input"), 30s));
  EXPECT_EQ(status["status"], "success") << status.dump();
  EXPECT_EQ(status["steps"][0]["output"], "[script SHA256 verified]\nread=1 answer=\ncat=0\n");
}

TEST_F(ContainedChildrenTest, OutputOfBothStreamsKeepsTheOrderWritten) {
  StartWizard();
  const json status = json::parse(WaitForRunEnd(*http_, StartRun("order"), 60s));
  ASSERT_EQ(status["steps"].size(), std::size(kInterleavings));
  for (size_t i = 0; i < std::size(kInterleavings); ++i) {
    EXPECT_EQ(status["steps"][i]["output"], std::string("[script SHA256 verified]\n") + kInterleavings[i].output)
        << kInterleavings[i].script;
  }
  EXPECT_EQ(status["results"], (json{{"fromErr", "e"}, {"fromOut", "o"}}));
}

}  // namespace
}  // namespace velmo::testing
