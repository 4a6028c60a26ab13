// `velmo-setup run` through the real program against the fake platform: exit
// statuses, what it prints, the key kept out of sight, and a run that the
// platform cannot tell from one started on the page.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The catalog route accepts this key alone, and RunOptions puts it into the program's environment.
// One test searches the output for it, so nothing else that is printed may contain it.
constexpr const char* kKey = "key-1";
// Reaches the program through the environment variable PW and "pw=@env:PW", so that it does not
// stand on the command line. Output and journal are searched for it, so it has to be distinctive.
constexpr const char* kPassword = "Pa55-word-xyz";

// Prints what its environment and its parent's command line hold, its
// argument, and a result that carries it.
constexpr const char* kScript =
    "echo \"key=${VELMO_API_KEY:-none} pw-env=${PW:-none}\"\n"
    "echo \"parent=$(tr '\\0' ' ' < /proc/$PPID/cmdline)\"\n"
    "echo \"arg=$1\"\n"
    "echo \"##VELMO-RESULT##conn=Server=db;Password=$1\"\n";

using Reports = std::multiset<std::tuple<std::string, std::string, std::string, std::string>>;

// SetUp teaches the fake platform a catalog and its routes, Run starts the program with the run
// command and waits for its end, and the tests then compare its output with the requests the
// platform recorded.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const json script = {{"id", "s1"},
                         {"label", "Script"},
                         {"kind", "bash"},
                         {"scriptUrl", platform_.Origin() + "/scripts/s1.sh"},
                         {"scriptSha256", steps::Sha256Hex(kScript)},
                         {"argsTemplate", {"{{pw}}"}}};
    // In "ok", the instructions of m1 hold a result line that yields first = 1, a1 yields the id,
    // and both are written back. The variable rg has only a default, which becomes "rg-org1" for
    // the organization org-1. The feature "fail" breaks at its second step, "hold" stays in its
    // only step until it is cancelled, and "script" shows what a bash step can see.
    catalog_ = json{
        {"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}},
        {"features",
         {{{"id", "ok"},
           {"name", "All good"},
           {"writesBack", {"first", "id"}},
           {"variables",
            {{{"key", "name"}, {"label", "Name"}, {"required", true}},
             {{"key", "pw"}, {"label", "Password"}, {"type", "password"}, {"required", true}},
             {{"key", "rg"}, {"label", "Group"}, {"default", "{{auto:rg-<orgslug>}}"}}}},
           {"steps",
            {{{"id", "m1"}, {"label", "Note"}, {"kind", "manual"}, {"manualInstructions", "##VELMO-RESULT## first = 1"}},
             {{"id", "a1"},
              {"label", "Create"},
              {"kind", "api"},
              {"apiRoute", "apps"},
              {"apiBodyTemplate", {{"name", "{{name}}"}, {"pw", "{{pw}}"}, {"rg", "{{rg}}"}}}}}}},
          {{"id", "fail"},
           {"name", "Fails"},
           {"steps",
            {{{"id", "f1"}, {"label", "One"}, {"kind", "manual"}},
             {{"id", "f2"}, {"label", "Refused"}, {"kind", "api"}, {"apiRoute", "nope"}}}}},
          {{"id", "hold"}, {"name", "Hold"}, {"steps", {{{"id", "h1"}, {"label", "Held"}, {"kind", "api"}, {"apiRoute", "held"}}}}},
          {{"id", "script"},
           {"name", "Script"},
           {"variables", {{{"key", "pw"}, {"label", "Password"}, {"secret", true}}}},
           {"steps", {script}}}}}};
    // A handler in place of a fixed reply, because the answer depends on the key: a wrong one gets
    // 401, which the row "refused key" turns into exit status 3.
    platform_.On("GET", "/api/setup/catalog", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Api-Key") != kKey) {
        res.status = 401;
        res.set_content("{\"error\":\"bad key\"}", "application/json");
        return;
      }
      res.set_content(catalog_.dump(), "application/json");
    });
    // The platform echoes what it was sent, password included.
    platform_.On("POST", "/api/apps", [](const httplib::Request& req, httplib::Response& res) {
      // The id at the top level of the reply becomes the step's result "id", which the tests
      // expect as app-7. The copy under "sent" puts the password into the step's output, where it
      // must be masked.
      res.set_content(json{{"id", "app-7"}, {"sent", json::parse(req.body)}}.dump(), "application/json");
    });
    platform_.Reply("GET", "/scripts/s1.sh", 200, kScript, "text/plain");
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");
    // The interrupt test needs this request to stay unanswered until Release, so that the step is
    // still running when the signal arrives.
    platform_.Hold("POST", "/api/held");
  }

  // Puts "run" before the given arguments and adds the valid key unless the caller names
  // VELMO_API_KEY itself. Presence counts, not content: an empty value stays empty, which is how
  // the row "no key" works.
  WizardProcess::Options RunOptions(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full{"run"};
    full.insert(full.end(), args.begin(), args.end());
    if (!env.contains("VELMO_API_KEY")) env["VELMO_API_KEY"] = kKey;
    return {.tmpDir = tmp_.Path(), .env = std::move(env), .args = std::move(full), .waitForBanner = false};
  }

  FinishedProgram Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return RunToEnd(RunOptions(std::move(args), std::move(env)), 60s);
  }

  // The step reports the platform received, as (feature, step, status, message).
  Reports ReportsReceived() const {
    // A multiset, so the order in which reports arrive does not matter, but a report sent twice
    // still makes a difference.
    Reports out;
    for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) {
      const auto body = json::parse(r.body);
      out.emplace(body.at("featureId"), body.at("stepId"), body.at("status"), body.at("message"));
    }
    return out;
  }

  // Gives the two required variables a value and leaves rg to its default. Since pw is read from
  // the environment, callers have to put PW into env, or the program stops because the variable is
  // not set.
  std::vector<std::string> OkArgs() const {
    return {"--feature", "ok", "--api-base", platform_.Base(), "--set", "name=n1", "--set", "pw=@env:PW"};
  }

  // Declared before platform_, so it is destroyed after it: the catalog handler reads this member
  // for every request.
  json catalog_;
  FakePlatform platform_;
  ScopedTempDir tmp_;
};

TEST_F(RunCommandTest, ExitStatusSaysHowTheRunEnded) {
  const std::string answers = platform::JoinPath(tmp_.Path(), "answers.json");
  const std::string notJson = platform::JoinPath(tmp_.Path(), "bad.json");
  const std::string notStrings = platform::JoinPath(tmp_.Path(), "numbers.json");
  // Supplies both required variables, so the row "answers file" needs no --set.
  ASSERT_TRUE(platform::WriteWholeFile(answers, R"({"name": "from-file", "pw": "from-file-pw"})", 0600));
  ASSERT_TRUE(platform::WriteWholeFile(notJson, "name=x", 0600));
  // A well-formed JSON object, so it gets past the check that stops bad.json and fails on the type
  // of its value.
  ASSERT_TRUE(platform::WriteWholeFile(notStrings, R"({"name": 5})", 0600));
  const std::string base = platform_.Base();
  const std::map<std::string, std::string> pw{{"PW", kPassword}};
  // The statuses are 0 for success, 1 for a run with a failed step, 2 for bad or missing input, 3
  // when the platform cannot be reached or refuses the key, and 4 for a feature the catalog does
  // not have.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says;  // on standard error, or on standard output for a run
  } cases[] = {
      {"success", OkArgs(), pw, 0, "Run run-1 success: 2 of 2 steps done"},
      {"answers file", {"--feature", "ok", "--api-base", base, "--answers", answers}, {}, 0, "run-1 success"},
      {"a failed step", {"--feature", "fail", "--api-base", base}, {}, 1, "Failed at step 2 \"Refused\": POST"},
      {"refused key", OkArgs(), {{"PW", "x"}, {"VELMO_API_KEY", "wrong"}}, 3, "could not connect / authenticate: "},
      {"unreachable", {"--feature", "ok", "--api-base", "http://127.0.0.1:1/api"}, {}, 3, "could not connect"},
      {"unknown feature", {"--feature", "nope", "--api-base", base}, {}, 4, "the catalog has no feature \"nope\""},
      {"missing variables", {"--feature", "ok", "--api-base", base}, {}, 2,
       "required variables without a value: name (Name), pw (Password)"},
      {"answers not JSON", {"--feature", "ok", "--api-base", base, "--answers", notJson}, {}, 2, "not a JSON object"},
      {"answers not strings", {"--feature", "ok", "--api-base", base, "--answers", notStrings}, {}, 2,
       "the value of \"name\" is not a string"},
      {"answers missing", {"--feature", "ok", "--api-base", base, "--answers", answers + ".none"}, {}, 2, "--answers"},
      {"no key", {"--feature", "ok", "--api-base", base}, {{"VELMO_API_KEY", ""}}, 2, "VELMO_API_KEY"},
      {"no feature", {"--api-base", base}, {}, 2, "--feature is required"},
      {"unknown option", {"--feature", "ok", "--key", "x"}, {}, 2, "unknown argument \"--key\""},
      {"unset secret source", {"--feature", "ok", "--set", "pw=@env:NOPE_NOT_SET"}, {}, 2, "\"NOPE_NOT_SET\" is not set"},
  };
  for (const auto& c : cases) {
    // Each row is a process of its own, so both successful rows expect run-1 although they share a
    // temporary directory.
    const FinishedProgram run = Run(c.args, c.env);
    // The status is optional, and an empty one equals no number, so a program that gave no exit
    // status fails here.
    EXPECT_EQ(run.status, std::optional<int>(c.status)) << c.name << "\n" << run.out << run.err;
    // With 0 and 1 a run took place, and its summary is on standard output. With the other
    // statuses the program stopped before a run, and the reason is on standard error.
    const std::string& said = c.status == 0 || c.status == 1 ? run.out : run.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ":\n" << said;
  }
}

// Runs the feature "ok" from the command line, keeps what the platform received, then does the
// same run through the page's HTTP interface and compares step reports, write-back and final
// status. Both runs have to get the same variable values for this to hold.
TEST_F(RunCommandTest, ThePlatformSeesWhatAPageRunSends) {
  const std::string result = platform::JoinPath(tmp_.Path(), "result.json");
  std::vector<std::string> args = OkArgs();
  args.insert(args.end(), {"--result", result});
  const FinishedProgram run = Run(args, {{"PW", kPassword}});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err;
  // Taken now, because the recorded requests are cleared before the page's run.
  const Reports fromCommand = ReportsReceived();
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  const std::string writeBack = writeBacks[0].body;
  const auto posts = platform_.RequestsTo("/api/apps");
  ASSERT_EQ(posts.size(), 1u);
  // The platform gets the real password; masking applies only to what is shown or stored. The
  // value of rg shows the default filled in: org-1 gives "rg-org1".
  EXPECT_EQ(json::parse(posts[0].body), (json{{"name", "n1"}, {"pw", kPassword}, {"rg", "rg-org1"}}));

  // What it printed: steps, results, the summary; the echoed password masked.
  for (const std::string text :
       {"[1/2] Note (manual)\n", "    result: first = 1\n", "[1/2] success in ", "[2/2] Create (api)\n",
        "\nResults written back to the platform\n", "\nRun run-1 success: 2 of 2 steps done in ", "  first = 1\n",
        "  id = app-7\n"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " not in:\n" << run.out;
  }
  // The masked form has to be present as well: the absence of the password alone would also hold
  // if the platform's reply were not printed at all.
  EXPECT_NE(run.out.find("\"pw\":\"***\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  // The result file is the status reply, readable by its owner only.
  auto written = platform::ReadWholeFile(result);
  ASSERT_TRUE(written);
  if (!kOnWindows) {
    // perms::all includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(result).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Journaled as a page run is, without the password.
  const std::string journal = OnlyJournal(tmp_.Path());
  // The journal was read before the second wizard starts in the same directory, so these are the
  // command's records alone: a start and an end for each of the two steps, and the write-back
  // before run-end.
  EXPECT_EQ(JournalTypes(JournalRecords(journal)),
            (std::vector<std::string>{"journal-start", "run-start", "step-start", "step-end", "step-start", "step-end",
                                      "write-back", "run-end"}));
  // The journal holds the variables as the run used them, so rg appears with its default filled
  // in, though it was not given on the command line.
  EXPECT_NE(journal.find("\"variables\":{\"name\":\"n1\",\"pw\":\"***\",\"rg\":\"rg-org1\"}"), std::string::npos)
      << journal;
  EXPECT_EQ(journal.find(kPassword), std::string::npos) << journal;

  // The same run from the page.
  platform_.ClearRequests();
  auto wizard = WizardProcess::Start({.tmpDir = tmp_.Path()});
  ASSERT_GT(wizard->Port(), 0) << wizard->Stderr();
  auto http = wizard->Http();
  ASSERT_TRUE(ConnectWizard(*http, platform_.Base(), kKey));
  // The page's request names rg outright, with the value the command worked out from the default.
  auto started = http->Post("/local/run",
                            json{{"featureId", "ok"}, {"variables", {{"name", "n1"}, {"pw", kPassword}, {"rg", "rg-org1"}}}}.dump(),
                            "application/json");
  ASSERT_TRUE(started && started->status == 200);
  // The new process counts its runs from the start, so this one is run-1 again, as the command's
  // was.
  const std::string status = WaitForRunEnd(*http, "run-1");
  EXPECT_EQ(*written, status);
  // Reports may still be on their way when the run has ended, so wait for as many as the command
  // sent before comparing.
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/run-log", fromCommand.size(), 10s));
  EXPECT_EQ(ReportsReceived(), fromCommand);
  const auto pageWriteBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(pageWriteBacks.size(), 1u);
  // Compared as text, so even a different order of keys in the body would count as a difference.
  EXPECT_EQ(pageWriteBacks[0].body, writeBack);
}

TEST_F(RunCommandTest, JsonLinesGiveOneRecordALine) {
  std::vector<std::string> args = OkArgs();
  args.push_back("--json-lines");
  const FinishedProgram run = Run(args, {{"PW", kPassword}});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err;
  std::vector<std::string> types;
  json last;
  size_t start = 0;
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    // This has to stop the test: for an unfinished last line end would be npos, npos + 1 wraps to
    // 0, and the loop would start over from the first line.
    ASSERT_NE(end, std::string::npos) << "unfinished line in " << run.out;
    last = json::parse(run.out.substr(start, end - start));
    types.push_back(last.at("type"));
    // Steps count from 1, and the value is the string "1", not a number. A result from any other
    // step would fail here too.
    if (last.at("type") == "result") {
      EXPECT_EQ(last, (json{{"type", "result"}, {"step", 1}, {"stepId", "m1"}, {"key", "first"}, {"value", "1"}}));
    }
    start = end + 1;
  }
  // Only m1 gives a result record. The id that a1 yields appears in the results of run-end,
  // checked below.
  EXPECT_EQ(types, (std::vector<std::string>{"run-start", "step-start", "line", "result", "step-end", "step-start",
                                             "line", "line", "step-end", "write-back", "run-end"}));
  // After the loop, last holds the final record, which the list above has shown to be run-end.
  EXPECT_EQ(last.at("status"), "success");
  EXPECT_EQ(last.at("exitStatus"), 0);
  EXPECT_EQ(last.at("results"), (json{{"first", "1"}, {"id", "app-7"}}));
  EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
}

TEST_F(RunCommandTest, KeyAndSecretsStayOutOfTheStepsView) {
  VELMO_SKIP_ON_WINDOWS("a bash step that reads /proc");
  // PW is set in the program's own environment, so "pw-env=none" below shows that it was taken out
  // for the step and not merely absent.
  const FinishedProgram run =
      Run({"--feature", "script", "--api-base", platform_.Base(), "--set", "pw=@env:PW"}, {{"PW", kPassword}});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err;
  // Neither the key nor the secret's variable reach the step's environment;
  // the wizard's command line names neither; the secret shows masked.
  EXPECT_NE(run.out.find("    key=none pw-env=none\n"), std::string::npos) << run.out;
  // The script's parent is the program itself. Finding its arguments here proves that the command
  // line was really read, without which the missing key below would show nothing.
  EXPECT_NE(run.out.find(" run --feature script --api-base "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kKey), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    arg=***\n"), std::string::npos) << run.out;
  // The script put the password inside a longer value, and only that part is replaced.
  EXPECT_NE(run.out.find("    result: conn = Server=db;Password=***\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
}

#ifndef _WIN32
// Takes over the whole RunCommandTest fixture and adds a parameter: the signal to send and the
// exit status it must lead to.
class RunCommandInterruptTest : public RunCommandTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RunCommandInterruptTest, CancelsTheRunAndExitsWithTheSignalsStatus) {
  const auto [sig, exitStatus] = GetParam();
  // Started without waiting for its end, since the test needs the process id while the run is
  // going on.
  auto command = WizardProcess::Start(RunOptions({"--feature", "hold", "--api-base", platform_.Base()}));
  // The request proves that the step has begun. A signal sent earlier could reach the program
  // before there was a run to cancel.
  ASSERT_TRUE(platform_.WaitForRequests("/api/held", 1, 30s)) << command->Stdout() << command->Stderr();
  ASSERT_EQ(::kill(static_cast<pid_t>(command->Pid()), sig), 0);
  EXPECT_EQ(command->WaitExit(30s), std::optional<int>(exitStatus)) << command->Stderr();
  EXPECT_NE(command->Stdout().find("Failed at step 1 \"Held\": cancelled by the operator"), std::string::npos)
      << command->Stdout();
  // The platform must hear of the cancelled step too, as a failure and exactly once.
  EXPECT_EQ(ReportsReceived().count({"hold", "h1", "failed", "cancelled by the operator"}), 1u);
  // Comes last, because an answer to the held request before the signal would end the step and
  // leave nothing to cancel.
  platform_.Release();
}

// The statuses follow the shell's rule of 128 plus the signal number: SIGINT is 2 and gives 130,
// SIGTERM is 15 and gives 143.
INSTANTIATE_TEST_SUITE_P(Signals, RunCommandInterruptTest,
                         ::testing::Values(std::make_pair(SIGINT, 130), std::make_pair(SIGTERM, 143)));
#endif

}  // namespace
}  // namespace velmo::testing
