// Runs features through the real program's endpoints against the fake
// platform: run ids, the status reply, step reports, write-back and API steps.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "support/fake_platform.h"
#include "support/quit_after_reports.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kCatalog = R"({
  "context": {"organizationId": "org-1", "tenantId": "tenant-1"},
  "features": [
    {"id": "manual", "name": "Manual", "writesBack": ["first", "remediationEnabled", "missing", "first"],
     "steps": [
       {"id": "m1", "label": "Note", "kind": "manual", "manualInstructions": "##VELMO-RESULT## first = 1"},
       {"id": "m2", "label": "Read <this>", "kind": "manual", "manualInstructions": "Open the portal.\nClick & save."},
       {"id": "m3", "label": "Mark", "kind": "manual", "manualInstructions": "##VELMO-RESULT##remediationEnabled=1"}]},
    {"id": "fail", "name": "Fail", "writesBack": ["first"],
     "steps": [
       {"id": "f1", "label": "One", "kind": "manual", "manualInstructions": "##VELMO-RESULT## first=1"},
       {"id": "f2", "label": "Two", "kind": "API"},
       {"id": "f3", "label": "Three", "kind": "manual"},
       {"id": "f4", "label": "Four", "kind": "manual"}]},
    {"id": "optional", "name": "Optional", "writesBack": ["first"],
     "steps": [
       {"id": "o1", "label": "One", "kind": "manual", "manualInstructions": "##VELMO-RESULT## first=1"},
       {"id": "o2", "label": "Two", "kind": "API", "optional": true},
       {"id": "o3", "label": "Three", "kind": "manual"},
       {"id": "o4", "label": "Four", "kind": "manual"}]},
    {"id": "empty", "name": "Empty", "writesBack": ["x"]},
    {"id": "api", "name": "API", "writesBack": ["id", "key", "webhookUrl", "apiKey"],
     "steps": [
       {"id": "a1", "label": "Create", "kind": "api", "apiRoute": "apps",
        "apiBodyTemplate": {"name": "{{name}}", "tenant": "{{tenantId}}", "org": "{{organizationId}}",
                            "flag": "{{flag}}", "skip": "{{nothing}}", "literal": "false"}},
       {"id": "a-t", "label": "Tenant", "kind": "manual", "manualInstructions": "##VELMO-RESULT## tenantId=from-result"},
       {"id": "a2", "label": "Key", "kind": "api", "apiRoute": "/api/keys",
        "apiBodyTemplate": {"appId": "{{id}}", "tenant": "{{tenantId}}"}},
       {"id": "a3", "label": "No route", "kind": "api", "optional": true},
       {"id": "a4", "label": "Rejected", "kind": "api", "apiRoute": "nope", "optional": true}]},
    {"id": "manual", "name": "Second with the same id"},
    {"id": "replies", "name": "Replies",
     "steps": [
       {"id": "r1", "label": "Loose", "kind": "api", "apiRoute": "loose"},
       {"id": "r2", "label": "Marked", "kind": "api", "apiRoute": "marked"}]},
    {"id": "retries", "name": "Retries",
     "steps": [
       {"id": "t1", "label": "Flaky", "kind": "api", "apiRoute": "flaky", "apiBodyTemplate": {"n": "1"}},
       {"id": "t2", "label": "Steady", "kind": "api", "apiRoute": "/api/steady"}]},
    {"id": "values", "name": "Values",
     "steps": [
       {"id": "v1", "label": "Big", "kind": "api", "apiRoute": "big", "apiBodyTemplate": {"v": "{{big}}"}},
       {"id": "v2", "label": "Loop", "kind": "api", "apiRoute": "loop",
        "apiBodyTemplate": {"a": "fine", "v": "<{{loop}}>"}}]},
    {"id": "hold", "name": "Hold",
     "steps": [{"id": "h1", "label": "Held", "kind": "api", "apiRoute": "held"}]},
    {"id": "paths", "name": "Paths",
     "steps": [
       {"id": "p1", "label": "Plain", "kind": "api", "apiRoute": "demo/x"},
       {"id": "p2", "label": "Rooted", "kind": "api", "apiRoute": "/demo/y"},
       {"id": "p3", "label": "Prefixed", "kind": "api", "apiRoute": "/api/demo/z?q=1"}]}
  ]})";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("GET", "/api/setup/catalog", 200, kCatalog);
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");
    platform_.Hold("POST", "/api/held");
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
  }

  void Connect() {
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  struct Reply {
    int status = 0;
    std::string body;
  };

  // Starts a run; the run id, or "" with the failure in *reply.
  std::string StartRun(const std::string& body, Reply* reply = nullptr) {
    auto res = http_->Post("/local/run", body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return "";
    if (res->status != 200) {
      if (reply != nullptr) *reply = Reply{res->status, res->body};
      return "";
    }
    return json::parse(res->body).at("runId").get<std::string>();
  }

  // Polls the status until the run is done; the last reply's body.
  std::string WaitDone(const std::string& id) { return WaitForRunEnd(*http_, id); }

  // The incremental status reply (since=, as the page asks) of a run.
  json Since(const std::string& id) {
    auto res = http_->Get("/local/run/status?id=" + id + "&since=");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json();
  }

  // Every step report the wizard sent, as (feature, step, status, message),
  // once it has quit with all of them delivered (the reports of the run that
  // held it open left out). Ends the wizard.
  std::multiset<std::tuple<std::string, std::string, std::string, std::string>> Reports() {
    EXPECT_EQ(QuitAfterReports(*wizard_, *http_, platform_, "hold", "/api/held"), 0);
    std::multiset<std::tuple<std::string, std::string, std::string, std::string>> out;
    for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) {
      const auto body = json::parse(r.body);
      if (body.value("featureId", "") == "hold") continue;
      EXPECT_EQ(body.size(), 4u) << r.body;
      EXPECT_EQ(r.Header("X-Organization-Id"), "org-1");
      EXPECT_EQ(r.Header("X-Api-Key"), "key-1");
      out.emplace(body.at("featureId"), body.at("stepId"), body.at("status"), body.at("message"));
    }
    return out;
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(RunTest, RequestsBeforeAndAroundConnecting) {
  Reply reply;
  EXPECT_EQ(StartRun(R"({"featureId":"manual"})", &reply), "");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "{\"error\":\"not connected\"}\n");

  Connect();
  for (const std::string bad : {R"({"featureId":"manual","variables":{"n":3}})", "", "[1]", "{\"featureId\":true}"}) {
    EXPECT_EQ(StartRun(bad, &reply), "") << bad;
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "{\"error\":\"bad request\"}\n");
  }
  EXPECT_EQ(StartRun(R"({"featureId":"empty"})"), "run-1");
  // Letter case matters for feature ids; a refused request uses no number.
  EXPECT_EQ(StartRun(R"({"featureId":"EMPTY"})", &reply), "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"unknown feature\"}\n");
  EXPECT_EQ(StartRun(R"({"featureId":"empty"})"), "run-2");

  for (const std::string target : {"/local/run/status", "/local/run/status?id=", "/local/run/status?id=run-99"}) {
    auto res = http_->Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << target;
    EXPECT_EQ(res->body, "{\"error\":\"no such run\"}\n");
  }
  // A feature without steps succeeds at once and writes nothing back.
  EXPECT_EQ(WaitDone("run-2"),
            "{\"done\":true,\"featureId\":\"empty\",\"id\":\"run-2\",\"results\":{},\"status\":\"success\","
            "\"steps\":[]}\n");
  // (A write-back is made before the run ends; reports only once they are all in.)
  EXPECT_TRUE(platform_.RequestsTo("/api/setup/apply-result").empty());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(RunTest, ManualRunReportsEveryStepAndWritesBack) {
  Connect();
  const std::string id = StartRun(R"({"featureId":"manual","variables":{}})");
  ASSERT_EQ(id, "run-1");
  const std::string manual = "[manual step \xE2\x80\x94 operator action required]\\n";
  EXPECT_EQ(WaitDone(id),
            "{\"done\":true,\"featureId\":\"manual\",\"id\":\"run-1\",\"results\":{\"first\":\"1\","
            "\"remediationEnabled\":\"1\"},\"status\":\"success\",\"steps\":["
            "{\"id\":\"m1\",\"label\":\"Note\",\"kind\":\"manual\",\"status\":\"success\",\"output\":\"" +
                manual + "##VELMO-RESULT## first = 1\\n\"},"
                         "{\"id\":\"m2\",\"label\":\"Read \\u003cthis\\u003e\",\"kind\":\"manual\",\"status\":"
                         "\"success\",\"output\":\"" +
                manual + "Open the portal.\\nClick \\u0026 save.\\n\"},"
                         "{\"id\":\"m3\",\"label\":\"Mark\",\"kind\":\"manual\",\"status\":\"success\",\"output\":\"" +
                manual + "##VELMO-RESULT##remediationEnabled=1\\n[configuration written back to VELMO]\\n\"}]}\n");

  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  EXPECT_EQ(writeBacks[0].body, R"({"featureId":"manual","results":{"first":"1","remediationEnabled":true}})");
  EXPECT_EQ(writeBacks[0].Header("X-Organization-Id"), "org-1");

  using R = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_EQ(Reports(), (std::multiset<R>{{"manual", "m1", "started", ""},
                                          {"manual", "m1", "success", ""},
                                          {"manual", "m2", "started", ""},
                                          {"manual", "m2", "success", ""},
                                          {"manual", "m3", "started", ""},
                                          {"manual", "m3", "success", ""}}));
}

TEST_F(RunTest, FailureEndsTheRunUnlessTheStepIsOptional) {
  Connect();
  const std::string failed = WaitDone(StartRun(R"({"featureId":"fail"})"));
  const auto f = json::parse(failed);
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["steps"][1]["status"], "failed");
  EXPECT_EQ(f["steps"][1]["error"], "unsupported step kind \"API\"");
  EXPECT_EQ(f["steps"][1]["output"], "ERROR: unsupported step kind \"API\"\n");
  EXPECT_EQ(f["steps"][2]["status"], "pending");
  EXPECT_EQ(f["steps"][3]["status"], "pending");
  EXPECT_FALSE(f["steps"][2].contains("error"));
  // Error last among the step's members.
  EXPECT_NE(failed.find(R"("output":"ERROR: unsupported step kind \"API\"\n","error":)"), std::string::npos);
  // The plain reply has no typed members; the incremental one has them.
  EXPECT_FALSE(f.contains("writeBack"));
  EXPECT_FALSE(f["steps"][1].contains("errorKind"));
  const json fs = Since(f["id"].get<std::string>());
  EXPECT_EQ(fs["steps"][1]["errorKind"], "unsupported-kind");
  EXPECT_FALSE(fs["steps"][1].contains("errorCode"));
  EXPECT_FALSE(fs["steps"][0].contains("errorKind"));
  EXPECT_EQ(fs["writeBack"], "none");

  const std::string passed = WaitDone(StartRun(R"({"featureId":"optional"})"));
  const auto o = json::parse(passed);
  EXPECT_EQ(o["status"], "success");
  EXPECT_EQ(o["steps"][1]["status"], "failed");
  EXPECT_EQ(o["steps"][3]["status"], "success");
  EXPECT_EQ(o["steps"][3]["output"],
            "[manual step \xE2\x80\x94 operator action required]\n[configuration written back to VELMO]\n");
  const json os = Since(o["id"].get<std::string>());
  EXPECT_EQ(os["writeBack"], "sent");
  EXPECT_EQ(os["steps"][1]["errorKind"], "unsupported-kind");

  // Only the run that passed wrote back; steps that never ran were not reported.
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  EXPECT_EQ(writeBacks[0].body, R"({"featureId":"optional","results":{"first":"1"}})");
  using R = std::tuple<std::string, std::string, std::string, std::string>;
  const auto reports = Reports();
  EXPECT_EQ(reports.size(), 12u);
  EXPECT_EQ(reports.count(R{"fail", "f2", "failed", "unsupported step kind \"API\""}), 1u);
  EXPECT_EQ(reports.count(R{"fail", "f3", "started", ""}), 0u);
  EXPECT_EQ(reports.count(R{"optional", "o2", "failed", "unsupported step kind \"API\""}), 1u);
  EXPECT_EQ(reports.count(R{"optional", "o4", "success", ""}), 1u);
}

TEST_F(RunTest, APIStepsPostTemplatesAndKeepResults) {
  platform_.Reply("POST", "/api/apps", 200, R"({"id":"app-1","key":"","apiKey":7,"webhookUrl":"https://hook/x","ID":"no"})");
  platform_.Reply("POST", "/api/keys", 201, R"({"key":"k-9","id":"app-2","id":"app-3"})");
  platform_.Reply("POST", "/api/nope", 400, "bad input");
  Connect();
  const std::string id =
      StartRun(R"({"featureId":"api","variables":{"name":"<Demo>","tenantId":"operator","flag":"true"}})");
  const auto status = json::parse(WaitDone(id));
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["results"], (json{{"id", "app-3"}, {"key", "k-9"}, {"tenantId", "from-result"},
                                     {"webhookUrl", "https://hook/x"}}));

  const auto apps = platform_.RequestsTo("/api/apps");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].body, R"({"flag":true,"literal":false,"name":"\u003cDemo\u003e","org":"org-1","tenant":"tenant-1"})");
  EXPECT_EQ(apps[0].Header("Content-Type"), "application/json");
  const auto keys = platform_.RequestsTo("/api/keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].body, R"({"appId":"app-1","tenant":"from-result"})");

  const auto& steps = status["steps"];
  EXPECT_EQ(steps[0]["output"],
            "POST /api/apps\n{\"id\":\"app-1\",\"key\":\"\",\"apiKey\":7,\"webhookUrl\":\"https://hook/x\",\"ID\":\"no\"}\n");
  EXPECT_EQ(steps[2]["output"], "POST /api/keys\n{\"key\":\"k-9\",\"id\":\"app-2\",\"id\":\"app-3\"}\n");
  EXPECT_EQ(steps[3]["output"], "ERROR: api step missing route\n");
  EXPECT_EQ(steps[4]["output"],
            "POST /api/nope\nERROR: POST nope failed after 1 attempt: HTTP 400: bad input\n"
            "[configuration written back to VELMO]\n");
  // A refusal is not tried again.
  EXPECT_EQ(platform_.RequestsTo("/api/nope").size(), 1u);

  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  EXPECT_EQ(writeBacks[0].body, R"({"featureId":"api","results":{"id":"app-3","key":"k-9","webhookUrl":"https://hook/x"}})");
}

TEST_F(RunTest, RepliesAreReadAsPlatformsSendThem) {
  // Bytes that are not UTF-8, an escaped surrogate alone, a number beyond a
  // double's range: the reply's other members still count. Of a repeated
  // name the last occurrence that is not null counts.
  platform_.Reply("POST", "/api/loose",
                  200, "{\"id\":\"caf\xE9\",\"note\":\"\\ud800\",\"n\":1e400,\"key\":\"k1\",\"key\":null,"
                       "\"webhookUrl\":\"https://hook\",\"webhookUrl\":7}");
  // A byte-order mark before the reply is skipped.
  platform_.Reply("POST", "/api/marked", 200, "\xEF\xBB\xBF{\"apiKey\":\"ak\"}");
  Connect();
  const auto status = json::parse(WaitDone(StartRun(R"({"featureId":"replies"})")));
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["results"], (json{{"apiKey", "ak"}, {"id", "caf\xEF\xBF\xBD"}, {"key", "k1"}}));
}

TEST_F(RunTest, APIStepPostsCarryOneIdempotencyKeyPerExecution) {
  // Two failures, then the platform answers: all three attempts carry the
  // same key; another step and another run carry other keys.
  auto flaky = std::make_shared<std::atomic<int>>(0);
  platform_.On("POST", "/api/flaky", [flaky](const httplib::Request&, httplib::Response& res) {
    const bool fail = flaky->fetch_add(1) % 3 != 2;
    res.status = fail ? 503 : 200;
    res.set_content(fail ? "busy" : R"({"id":"made"})", "application/json");
  });
  platform_.Reply("POST", "/api/steady", 200, "{}");
  Connect();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json::parse(WaitDone(StartRun(R"({"featureId":"retries"})")))["status"], "success");
  }
  const auto flakyRequests = platform_.RequestsTo("/api/flaky");
  const auto steadyRequests = platform_.RequestsTo("/api/steady");
  ASSERT_EQ(flakyRequests.size(), 6u);
  ASSERT_EQ(steadyRequests.size(), 2u);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> keys;
  for (size_t run = 0; run < 2; ++run) {
    const std::string key = flakyRequests[run * 3].Header("Idempotency-Key");
    EXPECT_TRUE(std::regex_match(key, uuid)) << key;
    for (size_t attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(flakyRequests[run * 3 + attempt].Header("Idempotency-Key"), key) << run << "/" << attempt;
      EXPECT_EQ(flakyRequests[run * 3 + attempt].body, R"({"n":"1"})");
    }
    keys.insert(key);
    EXPECT_TRUE(std::regex_match(steadyRequests[run].Header("Idempotency-Key"), uuid));
    keys.insert(steadyRequests[run].Header("Idempotency-Key"));
  }
  EXPECT_EQ(keys.size(), 4u);
  // Step reports and the write-back are not API steps: no key there.
  for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) EXPECT_FALSE(r.HasHeader("Idempotency-Key"));
}

TEST_F(RunTest, LargeValuesArriveWholeAndEndlessTemplatesFailTheStep) {
  platform_.Reply("POST", "/api/big", 200, "{}");
  platform_.Reply("POST", "/api/loop", 200, "{}");
  Connect();
  const std::string big(300000, 'b');
  const auto status = json::parse(WaitDone(StartRun(
      json{{"featureId", "values"}, {"variables", {{"big", big}, {"loop", "again {{loop}}"}}}}.dump())));
  const auto bigRequests = platform_.RequestsTo("/api/big");
  ASSERT_EQ(bigRequests.size(), 1u);
  EXPECT_EQ(bigRequests[0].body, json({{"v", big}}).dump());

  // Nothing half-made is sent: the step fails before its request.
  EXPECT_EQ(status["status"], "failed");
  const std::string error = "apiBodyTemplate \"v\": template never finishes: stopped after 1000000 replacements";
  EXPECT_EQ(status["steps"][1]["error"], error);
  EXPECT_EQ(status["steps"][1]["output"], "ERROR: " + error + "\n");
  EXPECT_TRUE(platform_.RequestsTo("/api/loop").empty());
}

TEST_F(RunTest, OutputNamesThePathActuallyRequested) {
  // A base whose path is not "/api", given with a trailing slash.
  platform_.Reply("GET", "/x/api/setup/catalog", 200, kCatalog);
  platform_.Reply("POST", "/x/api/setup/run-log", 200, "{}");
  platform_.Reply("POST", "/x/api/setup/apply-result", 200, "{}");
  for (const char* path : {"/x/api/demo/x", "/x/api/demo/y", "/x/api/demo/z"}) platform_.Reply("POST", path, 200, "{}");
  auto res = http_->Post("/local/connect", json{{"apiBase", platform_.Origin() + "/x/api/"}, {"apiKey", "k"}}.dump(),
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto status = json::parse(WaitDone(StartRun(R"({"featureId":"paths"})")));
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["steps"][0]["output"], "POST /x/api/demo/x\n{}\n");
  EXPECT_EQ(status["steps"][1]["output"], "POST /x/api/demo/y\n{}\n");
  EXPECT_EQ(status["steps"][2]["output"], "POST /x/api/demo/z?q=1\n{}\n");
  ASSERT_EQ(platform_.RequestsTo("/x/api/demo/z").size(), 1u);
  EXPECT_EQ(platform_.RequestsTo("/x/api/demo/z")[0].target, "/x/api/demo/z?q=1");
}

TEST_F(RunTest, FailedWriteBackWarnsOnTheLastStep) {
  platform_.Reply("POST", "/api/setup/apply-result", 500, "write refused");
  Connect();
  const auto status = json::parse(WaitDone(StartRun(R"({"featureId":"manual"})")));
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(platform_.RequestsTo("/api/setup/apply-result").size(), 3u);
  const std::string output = status["steps"][2]["output"];
  EXPECT_TRUE(output.ends_with("WARNING: write-back to VELMO failed: POST setup/apply-result failed after 3 "
                               "attempts: HTTP 500: write refused\n"))
      << output;
  const json since = Since(status["id"].get<std::string>());
  EXPECT_EQ(since["writeBack"], "failed");
  EXPECT_EQ(since["writeBackErrorKind"], "http-status");
  EXPECT_EQ(since["writeBackErrorCode"], 500);
  EXPECT_EQ(since["writeBackError"], "POST setup/apply-result failed after 3 attempts: HTTP 500: write refused");
}

TEST_F(RunTest, SecondFeatureWithTheSameIdIsNeverRun) {
  Connect();
  const auto status = json::parse(WaitDone(StartRun(R"({"featureId":"manual"})")));
  EXPECT_EQ(status["steps"].size(), 3u);
}

// Step reports go in a lane of their own: with a platform that never answers
// them, an API step after 300 manual steps and the write-back still go out
// at once; once the platform answers, every report arrives. (The platform has
// a thread for each report the wizard keeps under way, as a real one would
// not run out of workers before the wizard's other requests.)
TEST(ReportLaneTest, ReportsThatNeverAnswerHoldUpNoApiStepNorTheWriteBack) {
  FakePlatform platform(/*threads=*/300);
  json steps = json::array();
  for (int i = 0; i < 300; ++i) {
    steps.push_back({{"id", "m" + std::to_string(i)}, {"label", "Note"}, {"kind", "manual"}});
  }
  steps.push_back({{"id", "a1"}, {"label", "Create"}, {"kind", "api"}, {"apiRoute", "apps"}});
  const json catalog = {{"context", {{"organizationId", "org-1"}}},
                        {"features", {{{"id", "long"}, {"name", "Long"}, {"writesBack", {"id"}}, {"steps", steps}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("POST", "/api/apps", 200, R"({"id":"app-1"})");
  platform.Reply("POST", "/api/setup/apply-result", 200, "{}");
  platform.Hold("POST", "/api/setup/run-log");
  ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  ASSERT_GT(wizard->Port(), 0) << wizard->Stderr();
  auto http = wizard->Http();
  ASSERT_TRUE(ConnectWizard(*http, platform.Base(), "key-1"));
  auto res = http->Post("/local/run", R"({"featureId":"long"})", "application/json");
  ASSERT_TRUE(res && res->status == 200);
  const std::string id = json::parse(res->body).at("runId");

  // Far less than one attempt's time limit (60 s), which a report in the way
  // would take.
  EXPECT_TRUE(platform.WaitForRequests("/api/apps", 1, 30s));
  EXPECT_TRUE(platform.WaitForRequests("/api/setup/apply-result", 1, 30s));
  EXPECT_EQ(json::parse(WaitForRunEnd(*http, id)).at("status"), "success");
  EXPECT_GE(platform.RequestsTo("/api/setup/run-log").size(), 1u);

  platform.Release();
  EXPECT_TRUE(platform.WaitForRequests("/api/setup/run-log", 2 * 301, 60s))
      << platform.RequestsTo("/api/setup/run-log").size();
}

}  // namespace
}  // namespace velmo::testing
