/*
 * Checks how RunFeature takes a feature through its steps and what it leaves behind, together with
 * the helpers that build the variable map and the message for an unknown kind. The fixture sends
 * platform calls and script downloads through one fake transport, which gives prepared answers and
 * keeps the requests for later checks. A typical engine test prepares the answers, runs a feature
 * on its own thread until RunFeature returns, then compares the run's status with the requests
 * made. Step reports are answered on the fake's thread, so they are read once it is idle. The
 * since= form of the status is kept beside the plain one because the typed error and write-back
 * members appear there.
 */
#include "run/engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api/client.h"
#include "http/fake_transport.h"
#include "run/observer.h"
#include "run/run.h"
#include "run/status.h"
#include "steps/sha256.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/wizard_process.h"

namespace velmo::run {
namespace {

// The kind is quoted as text, not as raw bytes: quotes, backslashes and control characters are
// escaped, while printable UTF-8 passes through unchanged.
TEST(UnsupportedKindTest, QuotesLikePrintfQ) {
  struct Case {
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"API", R"(unsupported step kind "API")"},
      {"", R"(unsupported step kind "")"},
      {"a\"b\\c", R"(unsupported step kind "a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"(unsupported step kind "tab\tnl\n\x01\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "unsupported step kind \"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"(unsupported step kind "bad\xff\xc3")"},
      {"zw\xe2\x80\x8b", R"(unsupported step kind "zw\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsupportedKindMessage(c.kind), c.want) << c.kind;
}

// BuildVariables copies the operator's map, then assigns the context's two identifiers, then the
// results. "tenantId" is set in all three places and ends as "result"; "organizationId" has no
// result, so the context's "org-1" stays; "id" goes from "op" to "r"; "name" is set once and
// survives.
TEST(VariableMapTest, ResultsBeatContextBeatOperator) {
  run::Run run("run-1", catalog::Feature{});
  RunInputs inputs;
  inputs.variables = {{"tenantId", "operator"}, {"organizationId", "operator"}, {"name", "n"}, {"id", "op"}};
  inputs.context.organizationId = "org-1";
  inputs.context.tenantId = "tenant-1";
  run.SetResult("tenantId", "result");
  run.SetResult("id", "r");
  EXPECT_EQ(BuildVariables(run, inputs), (std::map<std::string, std::string>{
                                             {"tenantId", "result"},
                                             {"organizationId", "org-1"},
                                             {"name", "n"},
                                             {"id", "r"},
                                         }));
  // Without a context the identifiers are still present, empty.
  RunInputs bare;
  run::Run empty("run-2", catalog::Feature{});
  // The two identifiers are assigned without a check for empty values, so a default context still
  // adds both keys to an empty map.
  EXPECT_EQ(BuildVariables(empty, bare),
            (std::map<std::string, std::string>{{"organizationId", ""}, {"tenantId", ""}}));
}

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The base's path shows in a step's output, as in "POST /api/demo/x", while error messages name
// the bare route, as in "POST demo/x failed". The expected texts below depend on that difference.
constexpr const char* kBase = "https://platform.test/api";

// The engine against a fake transport: what the platform is sent, and what
// the run shows, with no network and no real pauses.
class EngineTest : public ::testing::Test {
 protected:
  // Gives step reports and write-backs a good answer by default. A test that needs another outcome
  // registers its own answer for the same route, which then takes the place of this one.
  void SetUp() override {
    transport_->Reply("POST", Url("setup/run-log"), 200, "{}");
    transport_->Reply("POST", Url("setup/apply-result"), 200, "{}");
  }

  static std::string Url(const std::string& route) { return std::string(kBase) + "/" + route; }

  // A bash step whose script the fake serves.
  catalog::Step ScriptStep(const std::string& id, const std::string& script,
                           std::vector<std::string> args = {}) {
    // The address comes from the id, so steps with different scripts in one test need different
    // ids. The digest is computed from the very text the fake serves, so the step passes
    // verification unless a test changes the digest afterwards.
    const std::string url = "https://scripts.test/" + id + ".sh";
    transport_->Reply("GET", url, 200, script);
    return catalog::Step{.id = id,
                         .label = id,
                         .kind = "bash",
                         .scriptUrl = url,
                         .scriptSha256 = steps::Sha256Hex(script),
                         .argsTemplate = std::move(args)};
  }

  // "loop" expands to itself, which gives a test a template that cannot be resolved; it matters
  // just to steps that name it. The observer stays null, so RunFeature falls back to the one that
  // ignores its events.
  RunInputs Inputs(catalog::Feature feature) {
    return RunInputs{.variables = {{"siteName", "hq"}, {"loop", "{{loop}}"}},
                     .client = client_,
                     .feature = std::move(feature),
                     .context = {.organizationId = "org-1", .tenantId = "ten-1"},
                     .scratchDir = scratch_.Path(),
                     .download = {.timeout = 5s, .transport = transport_}};
  }

  // Runs the feature to its end and returns its status reply; the
  // incremental form (since=) goes to since_.
  Json RunToEnd(const catalog::Feature& feature) { return RunToEnd(feature, Inputs(feature)); }
  // RunFeature blocks until the run is over, so the snapshot holds the final state, and both forms
  // are encoded from that same snapshot. The run and the inputs must describe the same steps,
  // because the engine uses one index for both.
  Json RunToEnd(const catalog::Feature& feature, const RunInputs& inputs) {
    run::Run run("run-1", feature);
    RunFeature(run, inputs);
    const RunSnapshot snapshot = run.Snapshot();
    since_ = Json::parse(EncodeStatus(snapshot, {}));
    return Json::parse(EncodeStatus(snapshot));
  }

  // The step reports, in order, as "<step> <status> <message>".
  // Reports leave on the transport's thread: all of them are out once it is
  // idle.
  std::vector<std::string> Reports() const {
    // An EXPECT, because the fatal ASSERT form needs a function that returns void. After a timeout
    // the list is still returned, perhaps short.
    EXPECT_TRUE(transport_->WaitUntilIdle());
    std::vector<std::string> out;
    for (const auto& e : transport_->RequestsTo(Url("setup/run-log"))) {
      // at() throws when a member is missing, so a report without an id, status or message cannot
      // pass unnoticed.
      const Json body = Json::parse(*e.body);
      // An empty message leaves a space at the end, which is why the expected lists contain
      // entries such as "s1 started ".
      out.push_back(body.at("stepId").get<std::string>() + " " + body.at("status").get<std::string>() + " " +
                    body.at("message").get<std::string>());
    }
    return out;
  }

  // Shared by the client, the script downloads and the tests. It must be declared before client_,
  // whose initializer uses it, since members are initialized in the order of declaration.
  std::shared_ptr<http::FakeTransport> transport_ = std::make_shared<http::FakeTransport>();
  // Three attempts make the request counts and the "after 3 attempts" texts predictable, and the
  // pause of 1 ms keeps the failing cases quick.
  std::shared_ptr<const api::Client> client_ = api::Client::New(
      kBase, "key-1", "org-1", api::Options{.retryPause = 1ms, .timeout = 5s, .attempts = 3, .transport = transport_});
  testing::ScopedTempDir scratch_;
  // Replaced by each RunToEnd. A test that calls RunFeature directly leaves it null.
  Json since_;
};

// Follows values through a whole run: the API reply gives "id", the script receives it as its
// first argument and adds results of its own, and the write-back sends the chosen ones to the
// platform.
TEST_F(EngineTest, StepsRunInOrderAndAPassedRunIsWrittenBack) {
  VELMO_SKIP_ON_WINDOWS("its script step is a bash script; there is no bash under Wine");
  // The reply has three members, but "other" does not become a result: it shows in the step's
  // output and is absent from the results checked below.
  transport_->Reply("POST", Url("demo/collectors"), 201, R"({"id":"collectors-1","key":"dk_1","other":"x"})");
  catalog::Feature feature{.id = "inventory", .name = "Inventory", .variables = {}, .steps = {}, .writesBack = {}};
  feature.steps.push_back(catalog::Step{.id = "register",
                                        .label = "Register",
                                        .kind = "api",
                                        .apiRoute = "demo/collectors",
                                        .apiBodyTemplate = {{"site", "{{siteName}}"}, {"on", "true"}}});
  feature.steps.push_back(catalog::Step{.id = "check", .label = "Check", .kind = "manual",
                                        .manualInstructions = "Open the dashboard"});
  // The script sees the API step's result and reports two of its own, one on
  // each stream.
  feature.steps.push_back(ScriptStep("configure",
                                     "echo \"got $1 in $2\"\n"
                                     "echo '##VELMO-RESULT## collectorId = col-7'\n"
                                     "echo '##VELMO-RESULT##remediationEnabled=1' >&2\n",
                                     {"{{id}}", "{{tenantId}}"}));
  // No step sets "missing", and "key" is a result that this list leaves out. Neither may appear in
  // the write-back body.
  feature.writesBack = {"collectorId", "id", "remediationEnabled", "missing"};

  const Json status = RunToEnd(feature);
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["status"], "success");
  // Results are kept as strings, so "remediationEnabled" is "1" here and turns into a boolean in
  // the write-back alone. The script's two marker lines also show that spaces around the name and
  // the value are dropped, and that the space after the marker is optional.
  EXPECT_EQ(status["results"], (Json{{"collectorId", "col-7"}, {"id", "collectors-1"}, {"key", "dk_1"},
                                     {"remediationEnabled", "1"}}));
  ASSERT_EQ(status["steps"].size(), 3u);
  for (const auto& step : status["steps"]) EXPECT_EQ(step["status"], "success") << step;
  EXPECT_EQ(status["steps"][0]["output"],
            "POST /api/demo/collectors\n{\"id\":\"collectors-1\",\"key\":\"dk_1\",\"other\":\"x\"}\n");
  EXPECT_EQ(status["steps"][1]["output"],
            "[manual step \xE2\x80\x94 operator action required]\nOpen the dashboard\n");
  // Checked at its start, by one line within it and at its end, which leaves the order of the
  // lines from the script's two streams open.
  const std::string configure = status["steps"][2]["output"];
  EXPECT_TRUE(configure.starts_with("[script SHA256 verified]\n")) << configure;
  EXPECT_NE(configure.find("got collectors-1 in ten-1\n"), std::string::npos) << configure;
  // The write-back comes after the last step has ended, yet its line is added to that step's
  // output, so it follows everything the script printed.
  EXPECT_TRUE(configure.ends_with("[configuration written back to VELMO]\n")) << configure;

  const auto posts = transport_->RequestsTo(Url("demo/collectors"));
  ASSERT_EQ(posts.size(), 1u);
  // "{{siteName}}" is replaced by the operator's "hq", and the template text "true" is sent as a
  // JSON boolean, not as a string.
  EXPECT_EQ(*posts[0].body, R"({"on":true,"site":"hq"})");
  EXPECT_EQ(Reports(), (std::vector<std::string>{"register started ", "register success ", "check started ",
                                                 "check success ", "configure started ", "configure success "}));
  const auto writeBacks = transport_->RequestsTo(Url("setup/apply-result"));
  ASSERT_EQ(writeBacks.size(), 1u);
  // "1" is sent as true, while the two identifiers stay strings. "missing" is left out instead of
  // being sent as null or empty.
  EXPECT_EQ(*writeBacks[0].body,
            R"({"featureId":"inventory","results":{"collectorId":"col-7","id":"collectors-1","remediationEnabled":true}})");
  EXPECT_EQ(since_["writeBack"], "sent");
  EXPECT_FALSE(since_.contains("writeBackError"));
  // The plain form must stay without the write-back members; a reader of the since= form gets
  // them.
  EXPECT_FALSE(status.contains("writeBack"));
}

// The feature names a result to write back, so the missing request at the end shows that the
// failure stopped the run before WriteBack, not that there was nothing to send.
TEST_F(EngineTest, AFailedStepEndsTheRunAfterItsAttempts) {
  transport_->Reply("POST", Url("demo/x"), 500, "down");
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {"id"}};
  feature.steps.push_back(catalog::Step{.id = "s1", .label = "One", .kind = "api", .apiRoute = "demo/x"});
  feature.steps.push_back(catalog::Step{.id = "s2", .label = "Two", .kind = "manual"});

  const Json status = RunToEnd(feature);
  // One text serves three places: the step's error, the "ERROR: " line that RunFeature adds to the
  // output, and the message of the "failed" report. It is made up of the route, the number of
  // attempts, the status and the reply's body.
  const std::string error = "POST demo/x failed after 3 attempts: HTTP 500: down";
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["steps"][0]["status"], "failed");
  EXPECT_EQ(status["steps"][0]["error"], error);
  EXPECT_EQ(status["steps"][0]["output"], "POST /api/demo/x\nERROR: " + error + "\n");
  // RunFeature returns from inside its loop at the first failure that is not optional, so
  // StartStep is not called for the second step and it stays "pending".
  EXPECT_EQ(status["steps"][1]["status"], "pending");
  EXPECT_EQ(status["steps"][1]["output"], "");
  EXPECT_EQ(transport_->RequestsTo(Url("demo/x")).size(), 3u);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"s1 started ", "s1 failed " + error}));
  EXPECT_TRUE(transport_->RequestsTo(Url("setup/apply-result")).empty());
  EXPECT_EQ(since_["writeBack"], "none");
}

TEST_F(EngineTest, OptionalStepsMayFailAndTheRunGoesOn) {
  transport_->Reply("GET", "https://scripts.test/gone.sh", 404, "missing");
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {}};
  // Kinds are compared exactly, so "Manual" with a capital matches no branch and fails as
  // unsupported, whereas the last step's "manual" is run.
  feature.steps.push_back(catalog::Step{.id = "odd", .label = "Odd", .kind = "Manual", .optional = true});
  feature.steps.push_back(catalog::Step{.id = "gone", .label = "Gone", .kind = "bash",
                                        .scriptUrl = "https://scripts.test/gone.sh", .optional = true});
  feature.steps.push_back(catalog::Step{.id = "last", .label = "Last", .kind = "manual"});

  const Json status = RunToEnd(feature);
  // An optional step keeps its own "failed" status and is reported as failed; the loop merely goes
  // on to the next one. The run's status therefore does not tell whether each step passed.
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["steps"][0]["error"], R"(unsupported step kind "Manual")");
  EXPECT_EQ(status["steps"][1]["error"], "download https://scripts.test/gone.sh: HTTP 404");
  EXPECT_EQ(status["steps"][2]["status"], "success");
  EXPECT_EQ(Reports(), (std::vector<std::string>{"odd started ", R"(odd failed unsupported step kind "Manual")",
                                                 "gone started ", "gone failed download https://scripts.test/gone.sh: HTTP 404",
                                                 "last started ", "last success "}));
  // Nothing to write back: no request.
  EXPECT_TRUE(transport_->RequestsTo(Url("setup/apply-result")).empty());
}

TEST_F(EngineTest, AFailedWriteBackIsAWarningOnTheLastStep) {
  VELMO_SKIP_ON_WINDOWS("its script step is a bash script; there is no bash under Wine");
  // Status 0 with an error text stands for a request that got no HTTP reply. The single answer
  // listed here serves all three attempts.
  transport_->ReplyInTurn("POST", Url("setup/apply-result"),
                          {http::Answer{.status = 0, .location = {}, .body = {}, .error = "Could not resolve host: platform.test"}});
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {"siteId"}};
  feature.steps.push_back(ScriptStep("s1", "echo '##VELMO-RESULT## siteId=site-1'\n"));

  const Json status = RunToEnd(feature);
  // RunFeature ends the run as a success whatever came of the write-back, because the steps
  // themselves have passed. The failure shows as a warning line and in the write-back members.
  EXPECT_EQ(status["status"], "success");
  EXPECT_TRUE(status["steps"][0]["output"].get<std::string>().ends_with(
      "WARNING: write-back to VELMO failed: POST setup/apply-result failed after 3 attempts: "
      "Could not resolve host: platform.test\n"))
      << status["steps"][0]["output"];
  // Counted before the second run below, which sends more requests to the same route through the
  // same fake.
  EXPECT_EQ(transport_->RequestsTo(Url("setup/apply-result")).size(), 3u);
  // The page learns the outcome from typed members, not from the line.
  EXPECT_EQ(since_["writeBack"], "failed");
  EXPECT_EQ(since_["writeBackErrorKind"], "unreachable");
  // No reply means no HTTP status, so the code is left out instead of being given as 0.
  EXPECT_FALSE(since_.contains("writeBackErrorCode"));
  EXPECT_EQ(since_["writeBackError"],
            "POST setup/apply-result failed after 3 attempts: Could not resolve host: platform.test");

  // The same feature again, now with a server that answers and refuses. The kind changes from
  // "unreachable" to "http-status", and the code carries the 503.
  transport_->Reply("POST", Url("setup/apply-result"), 503, "later");
  RunToEnd(feature);
  EXPECT_EQ(since_["writeBack"], "failed");
  EXPECT_EQ(since_["writeBackErrorKind"], "http-status");
  EXPECT_EQ(since_["writeBackErrorCode"], 503);
}

// Each way a step can fail gives the status reply's since= form a kind (and
// the status it names); the plain form stays without them.
TEST_F(EngineTest, EveryFailureCarriesItsKind) {
  transport_->Reply("POST", Url("demo/conflict"), 409, "exists");
  transport_->ReplyInTurn("POST", Url("demo/away"),
                          {http::Answer{.status = 0, .location = {}, .body = {}, .error = "Failed to connect to platform.test"}});
  transport_->Reply("GET", "https://scripts.test/gone.sh", 404, "missing");
  transport_->ReplyInTurn("GET", "https://scripts.test/away.sh",
                          {http::Answer{.status = 0, .location = {}, .body = {}, .error = "Could not resolve host: scripts.test"}});
  testing::ScopedTempDir empty;
  // A regular file where a directory is expected. The scratch path built below it, "file/run-1",
  // cannot be created, and that gives the "file" failure without relying on permissions.
  const std::filesystem::path notADir = std::filesystem::path(empty.Path()) / "file";
  ASSERT_TRUE(std::ofstream(notADir) << "x");

  struct Case {
    std::string name;
    catalog::Step step;
    std::string kind;
    // 0 means that the reply must have no "errorCode" at all.
    int64_t code;
    // Set for the cases whose script has to run. The other script cases fail before that point, so
    // they can be checked without bash.
    bool needsBash;
    std::string scratchDir;  // when set, the run's directory for scripts
    std::string path;        // when set, PATH while it runs
  };
  // The ScriptStep calls register their downloads while this table is built, so the scripts are in
  // place before the first run. The lambdas start from a valid step and spoil one member: a digest
  // of 64 characters that does not match, an id containing a separator, a kind whose program is
  // missing. The id is changed after the address was formed, so the download still points to
  // "s2.sh". A script that exits with 3 gives code 3, while one that kills itself gives "signal"
  // and no code.
  const Case cases[] = {
      {"api without route", {.id = "a", .kind = "api"}, "invalid-step", 0, false, "", ""},
      {"api refused", {.id = "a", .kind = "api", .apiRoute = "demo/conflict"}, "http-status", 409, false, "", ""},
      {"api unreachable", {.id = "a", .kind = "api", .apiRoute = "demo/away"}, "unreachable", 0, false, "", ""},
      {"api endless template",
       {.id = "a", .kind = "api", .apiRoute = "demo/x", .apiBodyTemplate = {{"v", "{{loop}}"}}}, "template", 0,
       false, "", ""},
      {"script without url", {.id = "s", .kind = "bash"}, "invalid-step", 0, false, "", ""},
      {"download 404", {.id = "s", .kind = "bash", .scriptUrl = "https://scripts.test/gone.sh"}, "download", 404,
       false, "", ""},
      {"download unreachable", {.id = "s", .kind = "bash", .scriptUrl = "https://scripts.test/away.sh"}, "download",
       0, false, "", ""},
      {"digest", [&] { auto st = ScriptStep("s1", "exit 0\n"); st.scriptSha256 = std::string(64, 'a'); return st; }(),
       "digest", 0, false, "", ""},
      {"id with a separator", [&] { auto st = ScriptStep("s2", "exit 0\n"); st.id = "../s"; return st; }(),
       "invalid-step", 0, false, "", ""},
      {"endless argument", ScriptStep("s3", "exit 0\n", {"{{loop}}"}), "template", 0, false, "", ""},
      {"scratch not writable", ScriptStep("s4", "exit 0\n"), "file", 0, false, (notADir / "run-1").string(),
       ""},
      {"no powershell", [&] { auto st = ScriptStep("s5", "exit 0\n"); st.kind = "powershell"; return st; }(), "start",
       0, false, "", empty.Path()},
      {"exit status", ScriptStep("s6", "echo before\nexit 3\n"), "exit-status", 3, true, "", ""},
      {"signal", ScriptStep("s7", "kill -KILL $$\n"), "signal", 0, true, "", ""},
      {"odd kind", {.id = "o", .kind = "API"}, "unsupported-kind", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    if (c.needsBash && testing::kOnWindows) continue;
    catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {c.step}, .writesBack = {}};
    RunInputs inputs = Inputs(feature);
    if (!c.scratchDir.empty()) inputs.scratchDir = c.scratchDir;
    // PATH belongs to the whole process, so it is changed for this one run and put back right
    // after it. Otherwise the later cases that need bash would search the empty directory.
    std::optional<testing::ScopedEnv> path;
    if (!c.path.empty()) path.emplace("PATH", c.path);
    const Json status = RunToEnd(feature, inputs);
    path.reset();
    const Json& step = since_["steps"][0];
    EXPECT_EQ(step["status"], "failed") << c.name;
    EXPECT_EQ(step["errorKind"], c.kind) << c.name << ": " << step["error"];
    if (c.code != 0) {
      EXPECT_EQ(step["errorCode"], c.code) << c.name;
    } else {
      EXPECT_FALSE(step.contains("errorCode")) << c.name;
    }
    // Both forms must give the same error text; they differ in the typed members, which the plain
    // form leaves out.
    EXPECT_EQ(step["error"], status["steps"][0]["error"]) << c.name;
    EXPECT_FALSE(status["steps"][0].contains("errorKind")) << c.name;
    EXPECT_FALSE(status["steps"][0].contains("errorCode")) << c.name;
  }
}

// A cancel that comes at the end of a step ends the next one. The fake answers
// every request on one thread in the order they were made, so the cancel
// made while the first step's "success" report is answered comes before
// anything of the second step is answered: it lands between the two steps or
// while the second one runs, and either way the second step is the one that
// fails. (Which of the two moments it is, the run decides under its lock;
// run_test.cpp pins each moment.)
TEST_F(EngineTest, ACancelAtTheEndOfAStepEndsTheNextOne) {
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {"id"}};
  feature.steps.push_back(catalog::Step{.id = "s1", .label = "One", .kind = "manual",
                                        .manualInstructions = "##VELMO-RESULT## id=x-1"});
  feature.steps.push_back(catalog::Step{.id = "s2", .label = "Two", .kind = "api", .apiRoute = "demo/two"});
  feature.steps.push_back(catalog::Step{.id = "s3", .label = "Three", .kind = "manual"});
  run::Run run("run-1", feature);
  // Written on the fake's thread and read here after Reports() has waited for it to be idle. Being
  // empty at first, it also makes sure that the handler cancels just once.
  std::optional<Run::CancelOutcome> cancelled;
  transport_->On("POST", Url("setup/run-log"), [&](const http::Request& r) {
    const Json body = Json::parse(*r.body);
    if (body["stepId"] == "s1" && body["status"] == "success" && !cancelled) cancelled = run.Cancel();
    return http::Answer{.status = 200, .location = {}, .body = "{}", .error = {}};
  });
  // The cancel arrives on the fake's thread while this thread is inside RunFeature. If it lands
  // between the steps, StartStep refuses the second one; if it lands later, FinishStep does. Both
  // paths call reportCancel, as does the stop callback, and its flag lets a single "failed" report
  // through.
  RunFeature(run, Inputs(feature));
  // The report that cancels is answered on the fake's thread and nothing
  // waits for it; once the fake is idle its handler has returned.
  std::vector<std::string> reports = Reports();
  EXPECT_EQ(cancelled, Run::CancelOutcome::kCancelled);
  const Json status = Json::parse(EncodeStatus(run.Snapshot()));
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["steps"][0]["status"], "success");
  EXPECT_EQ(status["steps"][1]["status"], "failed");
  EXPECT_EQ(status["steps"][1]["error"], "cancelled by the operator");
  // Just the end is compared, because the lines before it depend on whether the second step had
  // begun when the cancel came.
  EXPECT_TRUE(status["steps"][1]["output"].get<std::string>().ends_with("ERROR: cancelled by the operator\n"))
      << status["steps"][1]["output"];
  // Both cancel paths return from the loop, so the third step is not reached.
  EXPECT_EQ(status["steps"][2]["status"], "pending");
  // The ended step is reported failed; nothing after it runs, and a
  // cancelled run writes nothing back.
  std::erase(reports, "s2 started ");
  // "s2 started " is sent only if the step began before the cancel, so it is removed first and
  // both timings give this list. A second "s2 failed" entry would still make the comparison fail.
  EXPECT_EQ(reports, (std::vector<std::string>{"s1 started ", "s1 success ", "s2 failed cancelled by the operator"}));
  EXPECT_TRUE(transport_->RequestsTo(Url("setup/apply-result")).empty());
}

// Once the last step has ended, a cancel changes nothing: the write-back
// under way is made and the run ends with its real outcome.
TEST_F(EngineTest, ACancelDuringTheWriteBackLeavesTheRunItsOutcome) {
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {"id"}};
  feature.steps.push_back(catalog::Step{.id = "s1", .label = "One", .kind = "manual",
                                        .manualInstructions = "##VELMO-RESULT## id=x-1"});
  run::Run run("run-1", feature);
  std::optional<Run::CancelOutcome> cancelled;
  transport_->On("POST", Url("setup/apply-result"), [&](const http::Request&) {
    // Runs while RunFeature is waiting in WriteBack for this very answer, which places the cancel
    // after the last step's end and before the run's.
    if (!cancelled) cancelled = run.Cancel();
    return http::Answer{.status = 200, .location = {}, .body = "{}", .error = {}};
  });
  RunFeature(run, Inputs(feature));

  // No wait for the fake is needed before this read: the write-back could not have finished
  // without the handler's answer. kFinishing tells the caller that the cancel came too late to
  // change the outcome.
  EXPECT_EQ(cancelled, Run::CancelOutcome::kFinishing);
  const Json status = Json::parse(EncodeStatus(run.Snapshot()));
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["steps"][0]["status"], "success");
  EXPECT_TRUE(status["steps"][0]["output"].get<std::string>().ends_with("[configuration written back to VELMO]\n"))
      << status["steps"][0]["output"];
  EXPECT_EQ(transport_->RequestsTo(Url("setup/apply-result")).size(), 1u);
  // The late cancel must not add a "failed" report for a step that has already succeeded.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"s1 started ", "s1 success "}));
}

// Writes down what it is told, as "<event> <step id> <detail>".
class RecordingObserver final : public RunObserver {
 public:
  void RunStarted(const Run& run) override { events.push_back("run-start " + run.Id()); }
  void StepStarted(const Run& run, size_t step) override { events.push_back("step-start " + run.Step(step).id); }
  // The engine asks this when it creates a step's output. With false it would keep no observer
  // there, and StepLine would not be called.
  bool TakesLines() const override { return true; }
  void StepLine(const Run& run, size_t step, std::string_view line) override {
    events.push_back("line " + run.Step(step).id + " " + std::string(line));
  }
  void StepEnded(const Run& run, size_t step) override {
    // The snapshot is taken inside the call, so the event shows what the run had already recorded
    // when the observer was told. A step that succeeded has an empty error, hence the space at the
    // end of "step-end m1 success ".
    const RunSnapshot::Step state = run.Snapshot().steps[step];
    events.push_back("step-end " + state.info.id + " " + std::string(StatusName(state.status)) + " " + state.error);
  }
  void WriteBackEnded(const Run& run) override {
    events.push_back("write-back " + std::string(WriteBackName(run.Snapshot().writeBack)));
  }
  void RunEnded(const Run& run, RunStatus status) override {
    // Told before the run is marked done, unless a cancel marked it.
    events.push_back("run-end " + std::string(StatusName(status)) + (run.Snapshot().done ? " done" : ""));
  }
  std::vector<std::string> events;
};

TEST_F(EngineTest, AnObserverHearsEveryEventInOrderHoweverTheRunEnds) {
  // The reply repeats the secret given to the run below. The observer must receive that line with
  // "***" in its place, since the engine masks a line before passing it on.
  transport_->Reply("POST", Url("demo/ok"), 200, R"({"id":"x-1","echo":"s3cret-value"})");
  transport_->Reply("POST", Url("demo/down"), 500, "down");
  const auto manual = [](const std::string& id, const std::string& text) {
    return catalog::Step{.id = id, .label = id, .kind = "manual", .manualInstructions = text};
  };
  const auto api = [](const std::string& id, const std::string& route, bool optional = false) {
    return catalog::Step{.id = id, .label = id, .kind = "api", .apiRoute = route, .optional = optional};
  };
  const std::string manualLine = "[manual step \xE2\x80\x94 operator action required]";
  // The first case expects "write-back sent" between the last step and the run's end. In the
  // second, "o1" fails but is optional, so "a2" still runs; its failure ends the run, so "m3" and
  // the write-back leave no event. The ERROR line comes before "step-end" because RunFeature
  // appends it before telling the observer that the step ended.
  const struct {
    std::string name;
    std::vector<catalog::Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"success with a write-back",
       {manual("m1", "note"), api("a1", "demo/ok")},
       {"run-start run-1", "step-start m1", "line m1 " + manualLine, "line m1 note", "step-end m1 success ",
        "step-start a1", "line a1 POST /api/demo/ok", R"(line a1 {"id":"x-1","echo":"***"})", "step-end a1 success ",
        "write-back sent", "run-end success"}},
      {"an optional failure, then a failure that ends the run",
       {api("o1", "demo/down", true), api("a2", "demo/down"), manual("m3", "")},
       {"run-start run-1", "step-start o1", "line o1 POST /api/demo/down",
        "line o1 ERROR: POST demo/down failed after 3 attempts: HTTP 500: down",
        "step-end o1 failed POST demo/down failed after 3 attempts: HTTP 500: down", "step-start a2",
        "line a2 POST /api/demo/down", "line a2 ERROR: POST demo/down failed after 3 attempts: HTTP 500: down",
        "step-end a2 failed POST demo/down failed after 3 attempts: HTTP 500: down", "run-end failed"}},
  };
  for (const auto& c : cases) {
    catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = c.steps, .writesBack = {"id"}};
    // The third argument lists the values the run masks.
    run::Run run("run-1", feature, {"s3cret-value"});
    RecordingObserver observer;
    RunInputs inputs = Inputs(feature);
    inputs.observer = &observer;
    RunFeature(run, inputs);
    EXPECT_EQ(observer.events, c.want) << c.name;
  }

  // A cancel between two steps: the step it ended is told as ended without
  // having started, and the run's end comes after the cancel marked it done.
  // The earlier runs' reports are all out first, and the steps have ids of
  // their own, so that only this run's report cancels it.
  ASSERT_TRUE(transport_->WaitUntilIdle());
  // "c2" is the step that the cancel ends. It is the last one, so its end must be followed
  // directly by the end of the run.
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {manual("c1", ""), api("c2", "demo/ok")},
                           .writesBack = {}};
  run::Run run("run-1", feature);
  transport_->On("POST", Url("setup/run-log"), [&](const http::Request& r) {
    const Json body = Json::parse(*r.body);
    if (body["stepId"] == "c1" && body["status"] == "success") (void)run.Cancel();
    return http::Answer{.status = 200, .location = {}, .body = "{}", .error = {}};
  });
  RecordingObserver observer;
  RunInputs inputs = Inputs(feature);
  inputs.observer = &observer;
  RunFeature(run, inputs);
  // The report that cancels may come before or after the next step started.
  const std::vector<std::string> head{"run-start run-1", "step-start c1", "line c1 " + manualLine,
                                      "step-end c1 success "};
  // Guards the indexing below: four events of the first step, then at least the end of "c2" and
  // the end of the run, six in all. If "c2" had started, its events lie in between and are not
  // compared.
  ASSERT_GE(observer.events.size(), head.size() + 2);
  EXPECT_EQ(std::vector<std::string>(observer.events.begin(), observer.events.begin() + 4), head);
  // " done" shows that the cancel had marked the run before RunEnded was called. In the cases
  // above the entry lacks it, because there RunFeature calls Finish after telling the observer.
  EXPECT_EQ(observer.events.back(), "run-end failed done");
  EXPECT_EQ(observer.events[observer.events.size() - 2], "step-end c2 failed cancelled by the operator");
}

// The run must end normally without a client: the API step fails with an error of its own, and the
// reports are dropped without failing anything.
TEST_F(EngineTest, WithoutAClientApiStepsFailAndNothingIsSent) {
  catalog::Feature feature{.id = "f", .name = "F", .variables = {}, .steps = {}, .writesBack = {}};
  feature.steps.push_back(catalog::Step{.id = "s1", .label = "One", .kind = "api", .apiRoute = "demo/x"});
  run::Run run("run-1", feature);
  RunInputs inputs = Inputs(feature);
  inputs.client = nullptr;
  RunFeature(run, inputs);
  const auto snapshot = run.Snapshot();
  EXPECT_EQ(snapshot.status, RunStatus::kFailed);
  EXPECT_EQ(snapshot.steps[0].error, "not connected");
  // Looks at every request the fake received, not just the step reports, so a call to the step's
  // own route would be noticed too.
  EXPECT_TRUE(transport_->Requests().empty());
}

}  // namespace
}  // namespace velmo::run
