// Steering runs through the real program's endpoints against the fake
// platform: the run list, incremental status, cancel, retry from a failed
// run, masked secrets, and Ctrl-C or SIGTERM during a run. The tests of API
// and manual steps run on Windows too; those of bash steps and signals are
// POSIX only.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/quit_after_reports.h"
#include "support/os.h"
#include "support/wizard_process.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts a grandchild that ignores SIGTERM and keeps the output pipes open,
// prints both process ids, then waits.
constexpr const char* kStubbornScript =
    "echo '##VELMO-RESULT## early=1'\n"
    "( trap '' TERM; echo \"grandchild=$BASHPID\"; while :; do sleep 0.1; done ) &\n"
    "echo \"child=$$\"\n"
    "echo ready\n"
    "wait\n";
constexpr const char* kSleepScript = "echo \"child=$$\"\necho ready\nsleep 60\n";

// Whether a process with this id is still running (a zombie counts as gone).
bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The number after "name=" in the text, or 0.
int IdAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + "=");
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + name.size() + 1);
}

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("GET", "/scripts/stubborn.sh", 200, kStubbornScript, "text/plain");
    platform_.Reply("GET", "/scripts/sleep.sh", 200, kSleepScript, "text/plain");
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");
    // An API step's reply: a new profile with a key and the body it got.
    platform_.On("POST", "/api/profiles", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = ++profiles_;
      res.set_content(json{{"id", "profile-" + std::to_string(n)}, {"received", json::parse(req.body)}}.dump(),
                      "application/json");
    });
    platform_.On("POST", "/api/keys", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keysWork_) {
        res.status = 500;
        res.set_content("key service down", "text/plain");
        return;
      }
      res.set_content(json{{"key", "key-for-" + json::parse(req.body).value("profile", std::string())}}.dump(),
                      "application/json");
    });
    platform_.Reply("POST", "/api/down", 503, "down for now", "text/plain");
    platform_.Hold("POST", "/api/held");
    // Echoes what it got, and refuses it.
    platform_.On("POST", "/api/reject", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 400;
      res.set_content("rejected " + req.body, "text/plain");
    });

    const auto script = [&](const std::string& id, const std::string& file, const char* text) {
      return json{{"id", id},
                  {"label", "Script " + id},
                  {"kind", "bash"},
                  {"scriptUrl", platform_.Origin() + "/scripts/" + file},
                  {"scriptSha256", steps::Sha256Hex(text)}};
    };
    const json catalog = {
        {"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}},
        {"features",
         {{{"id", "text"},
           {"name", "Text"},
           {"steps",
            {{{"id", "m1"}, {"label", "One"}, {"kind", "manual"}, {"manualInstructions", "caf\u00e9 \u20ac"}},
             {{"id", "m2"}, {"label", "Two"}, {"kind", "manual"}}}}},
          {{"id", "stubborn"},
           {"name", "Stubborn"},
           {"writesBack", {"early"}},
           {"steps", {script("s1", "stubborn.sh", kStubbornScript), {{"id", "m"}, {"label", "After"}, {"kind", "manual"}}}}},
          {{"id", "sleep"}, {"name", "Sleep"}, {"steps", {script("s1", "sleep.sh", kSleepScript)}}},
          {{"id", "writeback"},
           {"name", "Write back"},
           {"writesBack", {"id"}},
           {"steps",
            {{{"id", "mark"}, {"label", "Mark"}, {"kind", "manual"}, {"manualInstructions", "##VELMO-RESULT## id=wb-1"}}}}},
          {{"id", "down"},
           {"name", "Down"},
           {"steps", {{{"id", "call"}, {"label", "Call"}, {"kind", "api"}, {"apiRoute", "down"}}}}},
          {{"id", "hold"},
           {"name", "Hold"},
           {"steps", {{{"id", "held"}, {"label", "Held"}, {"kind", "api"}, {"apiRoute", "held"}}}}},
          {{"id", "profile"},
           {"name", "Profile"},
           {"writesBack", {"id", "key"}},
           {"steps",
            {{{"id", "create"},
              {"label", "Create profile"},
              {"kind", "api"},
              {"apiRoute", "profiles"},
              {"apiBodyTemplate", {{"name", "{{name}}"}}}},
             {{"id", "key"},
              {"label", "Make key"},
              {"kind", "api"},
              {"apiRoute", "keys"},
              {"apiBodyTemplate", {{"profile", "{{id}}"}, {"name", "{{name}}"}}}},
             {{"id", "note"}, {"label", "Note"}, {"kind", "manual"}}}}},
          {{"id", "secret"},
           {"name", "Secret"},
           {"variables",
            {{{"key", "pw"}, {"label", "Password"}, {"type", "password"}},
             {{"key", "tok"}, {"label", "Token"}, {"secret", true}},
             {{"key", "pin"}, {"label", "PIN"}, {"secret", true}},
             {{"key", "name"}, {"label", "Name"}}}},
           {"writesBack", {"id"}},
           {"steps",
            {{{"id", "echo"},
              {"label", "Echo"},
              {"kind", "api"},
              {"apiRoute", "profiles"},
              {"apiBodyTemplate", {{"p", "{{pw}}"}, {"t", "{{tok}}"}, {"pin", "{{pin}}"}, {"name", "{{name}}"}}}},
             {{"id", "mark"}, {"label", "Mark"}, {"kind", "manual"}, {"manualInstructions", "##VELMO-RESULT## id=s3cret-pass"}},
             {{"id", "reject"},
              {"label", "Reject"},
              {"kind", "api"},
              {"optional", true},
              {"apiRoute", "reject"},
              {"apiBodyTemplate", {{"t", "{{tok}}"}}}}}}}}}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());

    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  // Starts a run; the id, or "" with the reply's status and body in *failed.
  std::string StartRun(const json& body, std::pair<int, std::string>* failed = nullptr) {
    auto res = http_->Post("/local/run", body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return "";
    if (res->status != 200) {
      if (failed != nullptr) *failed = {res->status, res->body};
      return "";
    }
    return json::parse(res->body).at("runId").get<std::string>();
  }

  json Status(const std::string& id, const std::string& since = "") {
    auto res = http_->Get("/local/run/status?id=" + id + (since.empty() ? "" : "&since=" + since));
    EXPECT_TRUE(res);
    if (!res || res->status != 200) return json::object();
    return json::parse(res->body);
  }

  json WaitDone(const std::string& id) {
    const std::string body = WaitForRunEnd(*http_, id);
    return body.empty() ? json::object() : json::parse(body);
  }

  // Polls until the first step's output holds text; that output.
  std::string WaitForOutput(const std::string& id, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string output;
    while (std::chrono::steady_clock::now() < end) {
      const json status = Status(id);
      if (status.contains("steps")) output = status["steps"][0]["output"].get<std::string>();
      if (output.find(text) != std::string::npos) return output;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in " << output;
    return output;
  }

  std::pair<int, std::string> Post(const std::string& path) {
    auto res = http_->Post(path, "", "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // The bodies of the step reports received so far.
  std::vector<json> Reports() {
    std::vector<json> out;
    for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) out.push_back(json::parse(r.body));
    return out;
  }

  // Every step report the wizard sent, as "feature/step/status", once it has
  // quit with all of them delivered (the run that held it open left out).
  // Ends the wizard.
  std::multiset<std::string> ReportsAtExit() {
    EXPECT_EQ(QuitAfterReports(*wizard_, *http_, platform_, "hold", "/api/held"), 0);
    std::multiset<std::string> out;
    for (const auto& r : Reports()) {
      if (r.value("featureId", "") == "hold") continue;
      out.insert(r.value("featureId", "") + "/" + r.value("stepId", "") + "/" + r.value("status", ""));
    }
    return out;
  }

  std::string Scratch() const {
    if (auto entries = platform::ListDir(tmp_.Path())) {
      for (const auto& e : *entries) {
        if (e.name.starts_with("velmo-setup-")) return platform::JoinPath(tmp_.Path(), e.name);
      }
    }
    return "";
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
  std::atomic<int> profiles_{0};
  std::atomic<bool> keysWork_{false};
};

// A time as the service writes it: ISO-8601 UTC to the millisecond.
std::string ServiceTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)),
                     (ms - seconds).count());
}

TEST_F(RunControlTest, RunListShowsEveryRunInStartOrder) {
  VELMO_SKIP_ON_WINDOWS("its running run is a bash step; there is no bash under Wine");
  auto res = http_->Get("/local/runs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"runs\":[]}\n");

  // Eleven runs: run-10 and run-11 must not come before run-2.
  const std::string before = ServiceTime(std::chrono::system_clock::now());
  const std::string sleeping = StartRun({{"featureId", "sleep"}});
  ASSERT_EQ(sleeping, "run-1");
  std::vector<std::string> ids{sleeping};
  for (int i = 0; i < 10; ++i) ids.push_back(StartRun({{"featureId", "text"}}));
  for (size_t i = 1; i < ids.size(); ++i) WaitDone(ids[i]);
  WaitForOutput(sleeping, "ready");
  const std::string after = ServiceTime(std::chrono::system_clock::now());

  res = http_->Get("/local/runs");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json runs = json::parse(res->body).at("runs");
  ASSERT_EQ(runs.size(), ids.size());
  // The times are ISO-8601 UTC text, between the moments around the runs and
  // in start order; a run that is done ends no earlier than it started.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::string previous = before;
  for (auto& run : runs) {
    const std::string started = run.value("startedAt", "");
    EXPECT_TRUE(std::regex_match(started, iso)) << run.dump();
    EXPECT_LE(previous, started) << run.dump();
    EXPECT_LE(started, after) << run.dump();
    previous = started;
    if (run.value("done", false)) {
      const std::string finished = run.value("finishedAt", "");
      EXPECT_TRUE(std::regex_match(finished, iso)) << run.dump();
      EXPECT_LE(started, finished) << run.dump();
      EXPECT_LE(finished, after) << run.dump();
    }
    run.erase("startedAt");
    run.erase("finishedAt");
  }
  EXPECT_EQ(runs[0].dump(), R"({"cancelled":false,"done":false,"featureId":"sleep","id":"run-1","status":"running"})");
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(runs[i].dump(), json({{"cancelled", false},
                                    {"done", true},
                                    {"featureId", "text"},
                                    {"id", "run-" + std::to_string(i + 1)},
                                    {"status", "success"}})
                                  .dump());
  }
  // The members, in sorted order, of a run that is running and of one done.
  const std::string rawList = res->body;
  EXPECT_NE(rawList.find(R"({"cancelled":false,"done":false,"featureId":"sleep","id":"run-1","startedAt":")"),
            std::string::npos)
      << rawList;
  EXPECT_NE(rawList.find(R"({"cancelled":false,"done":true,"featureId":"text","finishedAt":")"), std::string::npos)
      << rawList;

  // A cancelled run is listed failed and cancelled, with the time it ended.
  EXPECT_EQ(Post("/local/run/cancel?id=" + sleeping).first, 200);
  const std::string cancelledBy = ServiceTime(std::chrono::system_clock::now());
  res = http_->Get("/local/runs");
  ASSERT_TRUE(res);
  const json first = json::parse(res->body).at("runs").at(0);
  EXPECT_EQ(first.value("status", ""), "failed");
  EXPECT_EQ(first.value("cancelled", false), true);
  EXPECT_EQ(first.value("done", false), true);
  EXPECT_LE(first.value("startedAt", "~"), first.value("finishedAt", ""));
  EXPECT_LE(first.value("finishedAt", "~"), cancelledBy);
}

TEST_F(RunControlTest, IncrementalStatusFromEachByteCount) {
  const std::string id = StartRun({{"featureId", "text"}});
  const json plain = WaitDone(id);
  // The manual line is 42 bytes with its three-byte em dash at 13..15, and a
  // line feed; then "café €" (é at 46..47, € at 49..51) and a line feed.
  const std::string manual = "[manual step \u2014 operator action required]\n";
  const std::string whole = manual + "caf\u00e9 \u20ac\n";
  ASSERT_EQ(plain["steps"][0]["output"], whole);
  ASSERT_EQ(whole.size(), 53u);
  EXPECT_FALSE(plain["steps"][0].contains("outputOffset"));

  struct Case {
    std::string since;
    size_t offset0;  // where step 1's text starts
    size_t offset1;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"", 0, 0},
      {"10", 10, 0},
      {"14", 13, 0},   // inside the em dash: from its first byte
      {"15", 13, 0},
      {"16", 16, 0},
      {"45", 45, 0},
      {"47", 46, 0},   // inside "é"
      {"51,1", 49, 1}, // inside "€"; step 2 from its second byte
      {"53", 53, 0},   // the end: nothing new
      {"54,999", 53, 43},
      {"99999999999999999999999", 53, 0},
      {"x,-1", 0, 0},  // unreadable counts are 0
      {"7,", 7, 0},
      {",,,", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("since=" + c.since);
    const json reply = Status(id, c.since.empty() ? "," : c.since);
    ASSERT_TRUE(reply.contains("steps"));
    const auto& one = reply["steps"][0];
    EXPECT_EQ(one["outputOffset"], c.offset0);
    EXPECT_EQ(one["outputLength"], whole.size());
    EXPECT_EQ(one["output"], whole.substr(c.offset0));
    const auto& two = reply["steps"][1];
    EXPECT_EQ(two["outputOffset"], c.offset1);
    EXPECT_EQ(two["outputLength"], manual.size());
    EXPECT_EQ(two["output"], manual.substr(c.offset1));
    for (const auto& step : reply["steps"]) {
      EXPECT_TRUE(std::regex_match(step["startedAt"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
      EXPECT_GE(step["finishedAt"].get<std::string>(), step["startedAt"].get<std::string>());
    }
    // Everything else is as in the plain reply.
    for (const char* member : {"done", "featureId", "id", "results", "status"}) EXPECT_EQ(reply[member], plain[member]);
  }

  // The plain reply is unchanged by the additions: members in the Part's order.
  auto res = http_->Get("/local/run/status?id=" + id);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(R"({"done":true,"featureId":"text","id":")" + id +
                                    R"(","results":{},"status":"success","steps":[{"id":"m1","label":"One","kind":"manual","status":"success","output":")"))
      << res->body;
  EXPECT_EQ(res->body.find("outputOffset"), std::string::npos);
}

TEST_F(RunControlTest, CancelEndsTheWholeProcessTreeAndReportsIt) {
  VELMO_SKIP_ON_WINDOWS("a bash step's process tree, read from /proc");
  const std::string id = StartRun({{"featureId", "stubborn"}});
  // The grandchild prints its id on its own time, before or after "ready".
  WaitForOutput(id, "ready");
  const std::string output = WaitForOutput(id, "grandchild=");
  const int child = IdAfter(output, "child");
  const int grandchild = IdAfter(output, "grandchild");
  ASSERT_GT(child, 0) << output;
  ASSERT_GT(grandchild, 0) << output;
  ASSERT_TRUE(ProcessAlive(grandchild));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/local/run/cancel?id=" + id), std::make_pair(200, std::string("{\"ok\":true}\n")));
  const json status = Status(id);
  const auto shownAfter = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(status.value("done", false)) << status.dump();
  EXPECT_EQ(status["status"], "failed");
  const json& step = status["steps"][0];
  EXPECT_EQ(step["status"], "failed");
  EXPECT_EQ(step["error"], "cancelled by the operator");
  EXPECT_TRUE(step["output"].get<std::string>().ends_with("ERROR: cancelled by the operator\n")) << step["output"];
  EXPECT_EQ(status["steps"][1]["status"], "pending");
  std::cout << "cancel shown in the status after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shownAfter).count() << " ms\n";

  // The child ends at the polite request; the grandchild, which ignores it,
  // by force two seconds later. Nothing of the tree is left.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while ((ProcessAlive(child) || ProcessAlive(grandchild)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_FALSE(ProcessAlive(grandchild));

  EXPECT_EQ(Post("/local/run/cancel?id=" + id), std::make_pair(409, std::string("{\"error\":\"run already ended\"}\n")));
  EXPECT_EQ(Post("/local/run/cancel?id=run-99"), std::make_pair(404, std::string("{\"error\":\"no such run\"}\n")));
  EXPECT_EQ(Post("/local/run/cancel"), std::make_pair(404, std::string("{\"error\":\"no such run\"}\n")));

  // Two reports, and no more once every report is in: no write-back either.
  EXPECT_EQ(ReportsAtExit(), (std::multiset<std::string>{"stubborn/s1/started", "stubborn/s1/failed"}));
  std::set<std::string> seen;
  for (const auto& r : Reports()) {
    if (r["featureId"] == "stubborn") seen.insert(r["status"].get<std::string>() + ":" + r["message"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"started:", "failed:cancelled by the operator"}));
  EXPECT_TRUE(platform_.RequestsTo("/api/setup/apply-result").empty());
}

// An API request under way is abandoned: the step ends at once and no
// further attempt reaches the platform.
// Once its steps are over a run cannot be cancelled: the write-back under way
// is seen through and the run ends with its real outcome.
TEST_F(RunControlTest, ACancelDuringTheWriteBackIsRefused) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } openAtEnd{gate};
  platform_.On("POST", "/api/setup/apply-result", [gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
    res.set_content("{\"ok\":true}", "application/json");
  });

  const std::string id = StartRun({{"featureId", "writeback"}, {"variables", json::object()}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/apply-result", 1, 20s));
  EXPECT_EQ(Post("/local/run/cancel?id=" + id),
            (std::pair<int, std::string>{409, "{\"error\":\"run already finishing\"}\n"}));
  const json during = Status(id);
  EXPECT_EQ(during["done"], false);
  EXPECT_EQ(during["steps"][0]["status"], "success");

  gate->Open();
  const json end = WaitDone(id);
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["steps"][0]["status"], "success");
  EXPECT_TRUE(end["steps"][0]["output"].get<std::string>().ends_with("[configuration written back to VELMO]\n"))
      << end;
  EXPECT_EQ(Post("/local/run/cancel?id=" + id),
            (std::pair<int, std::string>{409, "{\"error\":\"run already ended\"}\n"}));
  EXPECT_EQ(platform_.RequestsTo("/api/setup/apply-result").size(), 1u);
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/run-log", 2, 10s));
  std::vector<std::string> reports;
  for (const auto& r : Reports()) reports.push_back(r["stepId"].get<std::string>() + " " + r["status"].get<std::string>());
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"mark started", "mark success"}));
}

TEST_F(RunControlTest, CancelAbandonsTheApiRequestAndItsAttempts) {
  const std::string id = StartRun({{"featureId", "down"}});
  ASSERT_TRUE(platform_.WaitForRequests("/api/down", 1, 10s));
  EXPECT_EQ(Post("/local/run/cancel?id=" + id).first, 200);
  const json status = Status(id);
  EXPECT_EQ(status["steps"][0]["error"], "cancelled by the operator");
  // The client would try again after its pause. A second run of the step,
  // started now, is tried again after the same pause: once its second
  // attempt is in, a second attempt of the cancelled step would have come
  // before it. (Each execution carries its own idempotency key.)
  const std::string again = StartRun({{"featureId", "down"}});
  ASSERT_TRUE(platform_.WaitForRequests("/api/down", 3, 20s));
  const auto downs = platform_.RequestsTo("/api/down");
  const std::string cancelledKey = downs[0].Header("Idempotency-Key");
  ASSERT_FALSE(cancelledKey.empty());
  EXPECT_EQ(std::count_if(downs.begin(), downs.end(),
                          [&](const RecordedRequest& r) { return r.Header("Idempotency-Key") == cancelledKey; }),
            1);
  EXPECT_EQ(Status(id)["steps"][0]["output"], "POST /api/down\nERROR: cancelled by the operator\n");
  EXPECT_EQ(Post("/local/run/cancel?id=" + again).first, 200);
}

TEST_F(RunControlTest, RetryCarriesOnFromTheFailedStep) {
  const json vars = {{"name", "north"}};
  const std::string first = StartRun({{"featureId", "profile"}, {"variables", vars}});
  const json failed = WaitDone(first);
  ASSERT_EQ(failed["status"], "failed");
  ASSERT_EQ(failed["steps"][1]["status"], "failed");
  ASSERT_EQ(profiles_, 1);

  // Refusals: an unknown run, a run of another feature, a run that did not fail.
  const std::string other = StartRun({{"featureId", "text"}});
  WaitDone(other);
  std::pair<int, std::string> refused;
  EXPECT_EQ(StartRun({{"featureId", "profile"}, {"resumeFrom", "run-99"}}, &refused), "");
  EXPECT_EQ(refused, std::make_pair(404, std::string("{\"error\":\"no such run\"}\n")));
  EXPECT_EQ(StartRun({{"featureId", "profile"}, {"resumeFrom", other}}, &refused), "");
  EXPECT_EQ(refused.first, 409);
  EXPECT_NE(refused.second.find("feature text"), std::string::npos) << refused.second;
  EXPECT_EQ(StartRun({{"featureId", "text"}, {"resumeFrom", other}}, &refused), "");
  EXPECT_EQ(refused.first, 409);
  EXPECT_NE(refused.second.find("did not fail"), std::string::npos) << refused.second;

  // What the runs so far sent: their API calls and write-backs are made
  // before they end.
  const size_t keysBefore = platform_.RequestsTo("/api/keys").size();
  const size_t writeBacksBefore = platform_.RequestsTo("/api/setup/apply-result").size();
  keysWork_ = true;
  const std::string second =
      StartRun({{"featureId", "profile"}, {"variables", {{"name", "south"}}}, {"resumeFrom", first}});
  ASSERT_FALSE(second.empty());
  const json passed = WaitDone(second);
  EXPECT_EQ(passed["status"], "success");
  EXPECT_EQ(passed["steps"][0]["status"], "skipped");
  EXPECT_EQ(passed["steps"][0]["output"], "[done in " + first + "]\n");
  EXPECT_EQ(passed["steps"][1]["status"], "success");
  EXPECT_EQ(passed["steps"][2]["status"], "success");
  // The profile was made once; the key step used its id and the new values.
  EXPECT_EQ(profiles_, 1);
  const auto keys = platform_.RequestsTo("/api/keys");
  ASSERT_EQ(keys.size(), keysBefore + 1);
  EXPECT_EQ(json::parse(keys.back().body), json({{"profile", "profile-1"}, {"name", "south"}}));
  EXPECT_EQ(passed["results"], json({{"id", "profile-1"}, {"key", "key-for-profile-1"}}));
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), writeBacksBefore + 1);
  EXPECT_EQ(json::parse(writeBacks.back().body),
            json({{"featureId", "profile"}, {"results", {{"id", "profile-1"}, {"key", "key-for-profile-1"}}}}));
  // Every report of the three runs: the skipped step has none in the second.
  EXPECT_EQ(ReportsAtExit(), (std::multiset<std::string>{
                                 "profile/create/started", "profile/create/success",  // the first run
                                 "profile/key/started", "profile/key/failed",
                                 "text/m1/started", "text/m1/success", "text/m2/started", "text/m2/success",
                                 "profile/key/started", "profile/key/success",  // the second
                                 "profile/note/started", "profile/note/success"}));
}

TEST_F(RunControlTest, SecretsNeverShowInOutputStatusOrReports) {
  const std::string id = StartRun({{"featureId", "secret"},
                                   {"variables", {{"pw", "s3cret-pass"}, {"tok", "tok-<&>-9"}, {"pin", "123"},
                                                  {"name", "visible"}}}});
  const json status = WaitDone(id);
  ASSERT_EQ(status["status"], "success");
  const std::string reply = status.dump();
  for (const char* secret : {"s3cret-pass", "tok-<&>-9"}) EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
  const std::string echo = status["steps"][0]["output"];
  EXPECT_NE(echo.find(R"("p":"***")"), std::string::npos) << echo;
  EXPECT_NE(echo.find(R"("t":"***")"), std::string::npos) << echo;
  EXPECT_NE(echo.find(R"("pin":"123")"), std::string::npos) << echo;  // shorter than 4 bytes
  EXPECT_NE(echo.find("visible"), std::string::npos);
  EXPECT_EQ(status["steps"][1]["output"], "[manual step \u2014 operator action required]\n##VELMO-RESULT## id=***\n");
  EXPECT_EQ(status["steps"][2]["status"], "failed");
  EXPECT_NE(status["steps"][2]["error"].get<std::string>().find("rejected {\"t\":\"***\"}"), std::string::npos)
      << status["steps"][2];
  EXPECT_EQ(status["results"]["id"], "***");

  // The incremental form masks alike.
  EXPECT_EQ(Status(id, "0,0,0").dump().find("s3cret-pass"), std::string::npos);
  // Reports carry masked messages; the write-back the real value.
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/run-log", 6, 10s));
  for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) {
    EXPECT_EQ(r.body.find("s3cret-pass"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("tok-"), std::string::npos) << r.body;
  }
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  EXPECT_EQ(json::parse(writeBacks[0].body)["results"]["id"], "s3cret-pass");
}

class InterruptTest : public RunControlTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(InterruptTest, SignalDuringARunCancelsItAndCleansUp) {
  VELMO_SKIP_ON_WINDOWS("a bash step, /proc and POSIX signals");
  const auto [sig, exitStatus] = GetParam();
  const std::string id = StartRun({{"featureId", "stubborn"}});
  // The grandchild prints its id on its own time, before or after "ready".
  WaitForOutput(id, "ready");
  const std::string output = WaitForOutput(id, "grandchild=");
  const int grandchild = IdAfter(output, "grandchild");
  ASSERT_GT(grandchild, 0) << output;
  const std::string scratch = Scratch();
  ASSERT_FALSE(scratch.empty());

#ifndef _WIN32
  ASSERT_EQ(::kill(static_cast<pid_t>(wizard_->Pid()), sig), 0);
#endif
  EXPECT_EQ(wizard_->WaitExit(30s), std::optional<int>(exitStatus)) << wizard_->Stderr();
  EXPECT_FALSE(platform::IsDirectory(scratch));
  EXPECT_FALSE(ProcessAlive(grandchild));

  bool failedReport = false;
  for (const auto& r : Reports()) {
    failedReport = failedReport || (r["status"] == "failed" && r["message"] == "cancelled by the operator");
  }
  EXPECT_TRUE(failedReport);

  // The log ends with the line saying how the wizard stopped.
  const std::string log = WizardLog(tmp_.Path());
  const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(log.find("] [INFO] stopped by " + name + ": 1 running run cancelled, scratch directory removed\n"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(std::make_pair(SIGINT, 130), std::make_pair(SIGTERM, 143)));

}  // namespace
}  // namespace velmo::testing
