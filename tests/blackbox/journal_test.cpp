// The audit journal of the real program: what a page run leaves in it, what a
// kill -9 leaves, verify-journal's verdicts, and the page's copy of a run's
// records.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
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

constexpr const char* kPassword = "Pa55-word-xyz";

const char* kCatalog = R"({
  "context": {"organizationId": "org-1", "tenantId": "tenant-1"},
  "features": [
    {"id": "ok", "name": "All good", "writesBack": ["first", "never"],
     "variables": [{"key": "pw", "label": "Password", "type": "password"}, {"key": "name", "label": "Name"}],
     "steps": [
       {"id": "m1", "label": "Note", "kind": "manual", "manualInstructions": "##VELMO-RESULT## first = 1"},
       {"id": "a1", "label": "Echo", "kind": "api", "apiRoute": "echo", "apiBodyTemplate": {"pw": "{{pw}}"}}]},
    {"id": "hold", "name": "Hold", "steps": [
       {"id": "m1", "label": "Note", "kind": "manual"},
       {"id": "h1", "label": "Held", "kind": "api", "apiRoute": "held"}]}
  ]})";

class AuditJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("GET", "/api/setup/catalog", 200, kCatalog);
    platform_.On("POST", "/api/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");
    platform_.Hold("POST", "/api/held");
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  std::string StartRun(const std::string& feature, const json& variables) {
    auto res = http_->Post("/local/run", json{{"featureId", feature}, {"variables", variables}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res && res->status == 200 ? json::parse(res->body).at("runId").get<std::string>() : "";
  }

  FinishedProgram Verify(const std::string& path) {
    return RunToEnd({.tmpDir = tmp_.Path(), .args = {"verify-journal", path}, .waitForBanner = false}, 30s);
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(AuditJournalTest, APageRunIsRecordedWithoutItsSecrets) {
  const std::string id = StartRun("ok", {{"pw", kPassword}, {"name", "n1"}});
  WaitForRunEnd(*http_, id);
  std::string path;
  const std::string text = OnlyJournal(tmp_.Path(), &path);
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  const std::vector<json> records = JournalRecords(text);
  ASSERT_EQ(JournalTypes(records), (std::vector<std::string>{"journal-start", "run-start", "step-start", "step-end",
                                                      "step-start", "step-end", "write-back", "run-end"}));
  const json& start = records[1];
  EXPECT_EQ(start.at("runId"), id);
  EXPECT_EQ(start.at("featureId"), "ok");
  EXPECT_EQ(start.at("featureName"), "All good");
  EXPECT_EQ(start.at("organizationId"), "org-1");
  EXPECT_EQ(start.at("catalogSha256"), steps::Sha256Hex(kCatalog));
  EXPECT_EQ(start.at("variables"), (json{{"pw", "***"}, {"name", "n1"}}));
  EXPECT_FALSE(records[0].at("user").get<std::string>().empty());
  EXPECT_FALSE(records[0].at("host").get<std::string>().empty());

  const json& manual = records[3];
  EXPECT_EQ(manual.at("status"), "success");
  EXPECT_EQ(manual.at("results"), (json{{"first", "1"}}));
  EXPECT_GT(manual.at("outputBytes").get<int64_t>(), 0);
  const json& api = records[5];
  EXPECT_EQ(api.at("stepId"), "a1");
  EXPECT_EQ(api.at("results"), json::object());
  EXPECT_EQ(records[6].at("keys"), (json{"first"}));
  EXPECT_EQ(records[6].at("outcome"), "sent");
  EXPECT_EQ(records[7].at("status"), "success");

  // The page's copy: the run's records, as they stand in the journal.
  auto copy = http_->Get("/local/run/journal?id=" + id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->status, 200);
  EXPECT_EQ(copy->body, text.substr(text.find('\n') + 1));
  auto none = http_->Get("/local/run/journal?id=run-99");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  const FinishedProgram verdict = Verify(path);
  EXPECT_EQ(verdict.status, std::optional<int>(0)) << verdict.out << verdict.err;
  EXPECT_EQ(verdict.out, path + ": the chain holds (8 records)\n");
}

TEST_F(AuditJournalTest, VerifyJournalSaysWhereTheChainBreaks) {
  WaitForRunEnd(*http_, StartRun("ok", {{"pw", kPassword}}));
  const std::string text = OnlyJournal(tmp_.Path());
  // The step-end record of the first step says it failed.
  std::string edited = text;
  const size_t at = edited.find("\"status\":\"success\"");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 18, "\"status\":\"failed!\"");
  const std::string path = platform::JoinPath(tmp_.Path(), "edited.jsonl");
  ASSERT_TRUE(platform::WriteWholeFile(path, edited, 0600));
  const FinishedProgram verdict = Verify(path);
  EXPECT_EQ(verdict.status, std::optional<int>(1));
  EXPECT_EQ(verdict.out, path + ": the chain breaks at line 5: \"prev\" does not match the line before: that line was "
                                "changed (4 records before it hold)\n");

  const FinishedProgram missing = Verify(path + ".none");
  EXPECT_EQ(missing.status, std::optional<int>(2));
  EXPECT_NE(missing.err.find("verify-journal: "), std::string::npos);
  const FinishedProgram usage =
      RunToEnd({.tmpDir = tmp_.Path(), .args = {"verify-journal"}, .waitForBanner = false}, 30s);
  EXPECT_EQ(usage.status, std::optional<int>(2));
  EXPECT_NE(usage.err.find("usage: velmo-setup verify-journal FILE"), std::string::npos) << usage.err;
}

TEST_F(AuditJournalTest, AKilledWizardLeavesAJournalThatHoldsUpToTheRunningStep) {
  VELMO_SKIP_ON_WINDOWS("kill -9");
#ifndef _WIN32
  StartRun("hold", json::object());
  ASSERT_TRUE(platform_.WaitForRequests("/api/held", 1, 30s));
  std::string path;
  (void)OnlyJournal(tmp_.Path(), &path);
  ASSERT_EQ(::kill(static_cast<pid_t>(wizard_->Pid()), SIGKILL), 0);
  wizard_->WaitExit(10s);
  platform_.Release();
  const std::vector<json> records = JournalRecords(ReadFile(path));
  EXPECT_EQ(JournalTypes(records),
            (std::vector<std::string>{"journal-start", "run-start", "step-start", "step-end", "step-start"}));
  EXPECT_EQ(records.back().at("stepId"), "h1");
  const FinishedProgram verdict = Verify(path);
  EXPECT_EQ(verdict.status, std::optional<int>(0)) << verdict.out;
#endif
}

}  // namespace
}  // namespace velmo::testing
