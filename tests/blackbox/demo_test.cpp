// Runs the sample features from start to end: the demo platform and the real
// wizard as two programs, driven through the wizard's endpoints the way the
// page drives them. Keeps `make run` from breaking silently.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/os.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets a fresh fixture, whose demo platform runs as a child process that prints its
// address; the constructor waits for that address, since everything else is built from it. Some
// tests talk to the platform directly over HTTP, others first call Connect() and then Run(), which
// posts a feature to the wizard and polls until the run ends. The outcome is checked from two
// sides: the status JSON the wizard returns, and the console text the platform printed. A
// background thread gathers that text into one buffer, which the tests search.
constexpr const char* kKey = "demo-test-key";

// Lower-case hex of the digest, or an empty string when the digest could not be computed.
std::string Sha256Hex(const std::string& bytes) {
  auto digest = platform::Sha256(bytes);
  return digest ? platform::HexLower(*digest) : "";
}

// The demo platform program as a child, with its console captured.
class DemoPlatformProcess {
 public:
  // Returns once the platform has announced its address or 10 s have passed. A timeout does not
  // throw: base_ stays empty and SetUp() fails the test with the console text. Only a program that
  // cannot be started throws.
  DemoPlatformProcess() {
    if (kOnWindows) return;  // a Linux and macOS program
    auto child = platform::ChildProcess::Start({.program = DemoPlatformProgram(), .args = {"--key", kKey}});
    if (!child) throw std::runtime_error("cannot start the demo platform: " + child.error().message);
    child_ = std::move(*child);
    // Started in the constructor's body, when every member is initialized, because the thread uses
    // the mutex, the buffer and the condition variable declared after it.
    reader_ = std::thread([this] {
      char buffer[4096];
      while (true) {
        // The read blocks, so it happens before the lock is taken; otherwise a quiet platform
        // would keep Stdout() and WaitForOutput() from getting the mutex.
        auto n = child_.Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) break;
        // A read may end in the middle of a line, so searches run over the gathered text and not
        // over single chunks.
        out_.append(buffer, *n);
        cv_.notify_all();
      }
      ended_ = true;
      cv_.notify_all();
    });
    // The address is looked for only once, right after this wait, so the platform has to print it
    // before this prompt.
    if (WaitForOutput("(Press Ctrl-C to stop.)", 10s)) {
      std::smatch m;
      const std::string out = Stdout();
      if (std::regex_search(out, m, std::regex(R"(API base URL: (http://127\.0\.0\.1:(\d+)/api)\n)"))) {
        base_ = m[1];
        port_ = std::stoi(m[2]);
      }
    }
  }
  ~DemoPlatformProcess() {
    // The order matters: killing the child ends its output, which lets the reader's blocking read
    // return. Joining first would wait for as long as the platform runs.
    child_.Kill();
    (void)child_.Wait();
    // Not joinable on Windows, where the constructor returns before starting the thread.
    if (reader_.joinable()) reader_.join();
  }

  const std::string& Base() const { return base_; }
  int Port() const { return port_; }

  // Searches all output since the start, so text printed before the call counts at once, and a
  // text that appears twice is satisfied by its first appearance.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The end of the output also ends the wait, so a platform that died early does not cost the
    // full timeout.
    cv_.wait_for(lock, timeout, [&] { return ended_ || out_.find(text) != std::string::npos; });
    // Looked up again because the wait may have ended by timeout or by the end of the output.
    return out_.find(text) != std::string::npos;
  }
  // Returns a copy made under the lock, since the reader may append to the buffer at any time.
  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  platform::ChildProcess child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::string base_;
  int port_ = 0;
};

// Members are destroyed in reverse order, so the HTTP client and the wizard go first, then the
// temporary directory, and the demo platform they depend on last.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_SKIP_ON_WINDOWS("the demo platform is a Linux and macOS program (the Windows smoke test runs it beside the .exe)");
    ASSERT_FALSE(demo_.Base().empty()) << demo_.Stdout();
  }

  // Starts the wizard and connects it to the demo platform.
  void Connect() {
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
    auto res = http_->Post("/local/connect", json{{"apiBase", demo_.Base()}, {"apiKey", kKey}}.dump(),
                           "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The count has to follow the sample catalog: adding or removing a feature there breaks every
    // test that connects.
    ASSERT_EQ(json::parse(res->body).at("catalog").at("features").size(), 4u);
  }

  // Runs a feature with the values the page would send; the final status.
  json Run(const std::string& feature, const json& variables) {
    auto res = http_->Post("/local/run", json{{"featureId", feature}, {"variables", variables}}.dump(),
                           "application/json");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns json.
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string body = WaitForRunEnd(*http_, json::parse(res->body).value("runId", ""));
    // A run that did not end gives a null json, for which empty() is true; callers check that
    // before they read fields.
    return body.empty() ? json{} : json::parse(body);
  }

  // Gives "id=status " for each step in run order. The last one has its trailing space too, so
  // expected strings must end with a space.
  static std::string StepStatuses(const json& run) {
    std::string out;
    for (const auto& s : run.at("steps")) out += s.at("id").get<std::string>() + "=" + s.at("status").get<std::string>() + " ";
    return out;
  }

  DemoPlatformProcess demo_;
  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(DemoTest, PlatformServesTheSampleToItsKeyOnly) {
  httplib::Client client("127.0.0.1", demo_.Port());
  for (const std::string key : {"", "wrong", kKey}) {
    httplib::Headers headers;
    // With an empty key the header is left out altogether, so a missing key is tested as well as a
    // wrong one.
    if (!key.empty()) headers.emplace("X-Api-Key", key);
    auto res = client.Get("/api/setup/catalog", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, key == kKey ? 200 : 401) << "key \"" << key << "\"";
    if (key != kKey) continue;

    const json catalog = json::parse(res->body);
    std::vector<std::string> ids;
    for (const auto& f : catalog.at("features")) ids.push_back(f.at("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"device-inventory", "alert-webhook", "event-forwarding",
                                             "m365-walkthrough"}));
    // Script addresses point at the platform itself, with the digest of what it serves there.
    const json& step = catalog["features"][0]["steps"][0];
    const std::string prefix = "http://127.0.0.1:" + std::to_string(demo_.Port());
    const std::string url = step.at("scriptUrl");
    ASSERT_EQ(url, prefix + "/scripts/check-machine.sh");
    // The client is already bound to host and port, so only the path is passed. No key is sent:
    // scripts are served without one.
    auto script = client.Get(url.substr(prefix.size()));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_NE(script->body.find("##VELMO-RESULT## collectorId="), std::string::npos);
    EXPECT_EQ(step.at("scriptSha256"), Sha256Hex(script->body));
  }
}

TEST_F(DemoTest, SampleCatalogAsServedPassesTheCatalogCheckClean) {
  httplib::Client client("127.0.0.1", demo_.Port());
  auto res = client.Get("/api/setup/catalog", httplib::Headers{{"X-Api-Key", kKey}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string path = platform::JoinPath(tmp_.Path(), "served-catalog.json");
  // The reply is stored as received, not parsed and dumped again, so the check sees exactly what
  // the platform serves.
  ASSERT_TRUE(platform::WriteWholeFile(path, res->body, 0600));

  // Every script downloaded from the demo platform and compared too; not a
  // warning either.
  const FinishedProgram checked = RunToEnd({.tmpDir = tmp_.Path(), .args = {"check-catalog", "--fetch", path}});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, path + ": no problems found\n");
  EXPECT_EQ(checked.err, "");
}

TEST_F(DemoTest, PlatformAnswersARepeatedIdempotencyKeyWithTheFirstReply) {
  httplib::Client client("127.0.0.1", demo_.Port());
  auto post = [&](const std::string& path, const std::string& idempotencyKey, const std::string& body) {
    httplib::Headers headers{{"X-Api-Key", kKey}};
    if (!idempotencyKey.empty()) headers.emplace("Idempotency-Key", idempotencyKey);
    auto res = client.Post(path, headers, body, "application/json");
    EXPECT_TRUE(res);
    // Status -1 stands for no answer and matches none of the expected codes.
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
  };
  const auto first = post("/api/demo/widgets", "key-1", R"({"n":"1"})");
  ASSERT_EQ(first.first, 200) << first.second;
  // The number counts what this test's own platform process has created, so it starts at 1. The
  // later ids rely on that: had the retry created a widget, key-2 would get widgets-3 instead of
  // widgets-2.
  EXPECT_EQ(json::parse(first.second).at("id"), "widgets-1");

  // The retry gets the first reply, byte for byte, and creates nothing.
  EXPECT_EQ(post("/api/demo/widgets", "key-1", R"({"n":"1"})"), first);
  // Waited for, because console text comes through a pipe and may arrive after the HTTP reply.
  EXPECT_TRUE(demo_.WaitForOutput("POST /api/demo/widgets repeated (Idempotency-Key key-1)", 10s)) << demo_.Stdout();
  // Another key, or none, creates anew; a key reused on another route is refused.
  EXPECT_EQ(json::parse(post("/api/demo/widgets", "key-2", "{}").second).at("id"), "widgets-2");
  EXPECT_EQ(json::parse(post("/api/demo/widgets", "", "{}").second).at("id"), "widgets-3");
  EXPECT_EQ(json::parse(post("/api/demo/widgets", "", "{}").second).at("id"), "widgets-4");
  EXPECT_EQ(post("/api/demo/gadgets", "key-1", "{}").first, 422);
}

TEST_F(DemoTest, BashApiAndManualStepsRunAndWriteBack) {
  // A failed ASSERT inside Connect() only leaves Connect(); this wrapper ends the test too, before
  // http_ is used without a connection.
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The values as the page sends them: defaults resolved, the hidden subnet left out.
  const json run = Run("device-inventory", {{"siteName", "contosodemo7-hq"},
                                            {"collectorMode", "agent"},
                                            {"scanIntervalMinutes", "30"},
                                            {"remediation", "true"},
                                            {"enrollmentSecret", ""},
                                            {"proxyPassword", ""},
                                            {"subscriptionId", "5d0f4a7e-9c3b-4b21-8e6a-1f2c3d4e5f60"}});
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(run.at("status"), "success") << run.dump(2);
  EXPECT_EQ(StepStatuses(run),
            "check-machine=success register-collector=success configure-collector=success check-dashboard=success ");

  // A marker of the first script reached the API body; the API reply's id and
  // key reached the second script's arguments; its markers became results.
  const json& results = run.at("results");
  const std::string collectorId = results.value("collectorId", "");
  const std::string id = results.value("id", "");
  EXPECT_TRUE(std::regex_match(collectorId, std::regex("col-[0-9a-f]{8}"))) << results.dump();
  // ASSERT, because the substr below relies on the prefix being there: "collectors-7" becomes
  // "site-7", while an id shorter than the prefix would throw.
  ASSERT_TRUE(std::regex_match(id, std::regex("collectors-[0-9]+"))) << results.dump();
  EXPECT_TRUE(results.value("key", "").starts_with("dk_")) << results.dump();
  const std::string siteId = "site-" + id.substr(std::string("collectors-").size());
  EXPECT_EQ(results.value("siteId", ""), siteId);
  EXPECT_EQ(results.value("remediationEnabled", ""), "true");

  const auto& steps = run.at("steps");
  EXPECT_TRUE(steps[0].at("output").get<std::string>().starts_with("[script SHA256 verified]\n"));
  EXPECT_NE(steps[1].at("output").get<std::string>().find("\"collectorId\":\"" + collectorId + "\""),
            std::string::npos) << steps[1].at("output");
  EXPECT_NE(steps[2].at("output").get<std::string>().find("Configuring collector " + id + "\n"), std::string::npos)
      << steps[2].at("output");
  EXPECT_NE(steps[3].at("output").get<std::string>().find("[configuration written back to VELMO]"),
            std::string::npos) << steps[3].at("output");

  // The platform printed the API call, every step report and the write-back.
  const std::string writeBack = "device-inventory saved 4 results:\n";
  // ASSERT, because without this heading the find below gives npos and substr throws.
  ASSERT_TRUE(demo_.WaitForOutput(writeBack, 10s)) << demo_.Stdout();
  const std::string out = demo_.Stdout();
  // Cut from the heading on, so that the same text printed earlier cannot satisfy the checks.
  const std::string block = out.substr(out.find(writeBack));
  for (const auto& line : {"collectorId = " + collectorId, "id = " + id, "siteId = " + siteId,
                                 std::string("remediationEnabled = true (boolean)")}) {
    // The newline closes the value: "id = collectors-1" must not pass on "id = collectors-12".
    EXPECT_NE(block.find(line + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("POST /api/demo/collectors {"), std::string::npos) << out;
  // Reports leave at once and side by side, so they may arrive in any order.
  for (const std::string step : {"check-machine", "register-collector", "configure-collector", "check-dashboard"}) {
    for (const std::string status : {"started", "success"}) {
      EXPECT_TRUE(demo_.WaitForOutput("device-inventory / " + step + ": " + status + "\n", 10s))
          << step << " " << status << "\n" << demo_.Stdout();
    }
  }
  // Checked last, after the waits for all eight reports, so a note printed ahead of any of them is
  // already in the buffer.
  EXPECT_EQ(demo_.Stdout().find("] note "), std::string::npos) << "the organization header was missing\n"
                                                             << demo_.Stdout();
}

TEST_F(DemoTest, OtherSampleFeaturesSucceed) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const json webhook = Run("alert-webhook", {{"channelName", "contosodemo7-alerts"},
                                             {"severity", "warning"},
                                             {"includeResolved", "true"}});
  ASSERT_FALSE(webhook.empty());
  EXPECT_EQ(webhook.at("status"), "success") << webhook.dump(2);
  const std::string webhookId = webhook.at("results").value("id", "");
  EXPECT_TRUE(webhookId.starts_with("webhooks-")) << webhook.dump(2);
  EXPECT_EQ(webhook.at("results").value("webhookUrl", ""),
            "http://127.0.0.1:" + std::to_string(demo_.Port()) + "/hooks/" + webhookId);
  EXPECT_TRUE(demo_.WaitForOutput("alert-webhook saved 2 results:\n", 10s)) << demo_.Stdout();

  // The PowerShell step is optional: without PowerShell it fails and the run
  // still succeeds; with it, it reports the version.
  const json events = Run("event-forwarding", {{"logLevel", "Error"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.at("status"), "success") << events.dump(2);
  EXPECT_EQ(events.at("steps")[1].at("status"), "success") << events.dump(2);
  EXPECT_EQ(events.at("results").value("forwardingLevel", ""), "Error");
  // Taken from the step's own outcome, so the test holds on machines with and without PowerShell.
  // The checks below must agree with it both ways: psVersion is present exactly when the step
  // succeeded, and the saved count is 2 or 1 to match.
  const bool hasPowerShell = events.at("steps")[0].at("status") == "success";
  EXPECT_EQ(events.at("results").contains("psVersion"), hasPowerShell) << events.dump(2);
  EXPECT_TRUE(demo_.WaitForOutput(hasPowerShell ? "event-forwarding saved 2 results:\n"
                                                : "event-forwarding saved 1 result:\n",
                                  10s))
      << demo_.Stdout();

  const json manual = Run("m365-walkthrough", json::object());
  ASSERT_FALSE(manual.empty());
  EXPECT_EQ(manual.at("status"), "success") << manual.dump(2);
  EXPECT_EQ(StepStatuses(manual), "graph=success exo=success done=success ");
  EXPECT_TRUE(manual.at("results").empty());
}

}  // namespace
}  // namespace velmo::testing
