// Step reports must never slow a run nor cost a thread each. Runs a feature of
// 2,000 manual steps against a platform that answers every report after
// 200 ms, and prints: how long the run took, how long until all 4,000 reports
// had arrived, and the most threads the wizard process had meanwhile.
//
// Targets: the run ends in well under a second, the reports arrive within
// 5 seconds, and the wizard never runs more than 64 threads.
//
// Then, with a platform that never answers reports, how soon the API step
// after 300 manual steps reaches it (target: within 1 s; reports go by a
// transport of their own).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_platform.h"
#include "support/wizard_process.h"

using namespace std::chrono_literals;
using velmo::testing::FakePlatform;
using velmo::testing::ScopedTempDir;
using velmo::testing::WizardProcess;

namespace {

constexpr int kSteps = 2000;

// The thread count of a process, read from /proc (Linux).
int ThreadsOf(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A platform that never answers step reports: how long after the start of a
// run of 300 manual steps the API step that follows them reaches the
// platform. 0, or 1 when the wizard could not be driven.
int ApiStepBehindReportsThatNeverAnswer() {
  constexpr int kManual = 300;
  FakePlatform platform(/*threads=*/400);
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < kManual; ++i) {
    steps.push_back({{"id", "m" + std::to_string(i)}, {"label", "Step"}, {"kind", "manual"}});
  }
  steps.push_back({{"id", "a1"}, {"label", "Create"}, {"kind", "api"}, {"apiRoute", "apps"}});
  const nlohmann::json catalog = {{"context", {{"organizationId", "org"}}},
                                  {"features", {{{"id", "long"}, {"name", "Long"}, {"steps", steps}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("POST", "/api/apps", 200, "{}");
  platform.Hold("POST", "/api/setup/run-log");
  ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  auto http = wizard->Http();
  if (wizard->Port() == 0 || !velmo::testing::ConnectWizard(*http, platform.Base(), "k")) {
    std::fprintf(stderr, "the wizard did not start or connect\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto res = http->Post("/local/run", R"({"featureId":"long"})", "application/json");
  if (!res || res->status != 200) {
    std::fprintf(stderr, "run failed to start\n");
    return 1;
  }
  const bool reached = platform.WaitForRequests("/api/apps", 1, 150s);
  const auto after = reached ? platform.RequestsTo("/api/apps")[0].at - start : std::chrono::steady_clock::now() - start;
  std::printf("API step after %d manual steps, reports never answered: %s %lld ms (target: 1000 ms)\n", kManual,
              reached ? "reached the platform after" : "not sent within",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  return 0;
}

}  // namespace

int main() {
  FakePlatform platform(/*threads=*/400, /*keepAlive=*/true);
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back({{"id", "s" + std::to_string(i)}, {"label", "Step"}, {"kind", "manual"}});
  }
  const nlohmann::json catalog = {{"context", {{"organizationId", "org"}}},
                                  {"features", {{{"id", "big"}, {"name", "Big"}, {"steps", steps}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.On("POST", "/api/setup/run-log", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(200ms);
    res.set_content("{}", "application/json");
  });

  ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() == 0) {
    std::fprintf(stderr, "the wizard did not start: %s\n", wizard->Stderr().c_str());
    return 1;
  }
  const int64_t pid = wizard->Pid();
  auto http = wizard->Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    std::fprintf(stderr, "%s\n", connected.message());
    return 1;
  }

  std::atomic<bool> sampling = true;
  std::atomic<int> maxThreads = 0;
  std::thread sampler([&] {
    while (sampling) {
      maxThreads = std::max(maxThreads.load(), ThreadsOf(pid));
      std::this_thread::sleep_for(2ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  auto res = http->Post("/local/run", R"({"featureId":"big"})", "application/json");
  if (!res || res->status != 200) {
    std::fprintf(stderr, "run failed to start\n");
    return 1;
  }
  const std::string id = nlohmann::json::parse(res->body)["runId"];
  std::chrono::steady_clock::duration runTime{};
  while (true) {
    auto status = http->Get("/local/run/status?id=" + id);
    if (status && nlohmann::json::parse(status->body)["done"].get<bool>()) {
      runTime = std::chrono::steady_clock::now() - start;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const bool all = platform.WaitForRequests("/api/setup/run-log", 2 * kSteps, 60s);
  const auto reportsTime = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(300ms);
  sampling = false;
  sampler.join();

  using Millis = std::chrono::milliseconds;
  std::printf("run of %d manual steps ended after: %lld ms (target: well under 1000 ms)\n", kSteps,
              static_cast<long long>(std::chrono::duration_cast<Millis>(runTime).count()));
  if (all) {
    std::printf("all %d reports arrived after:      %lld ms (target: 5000 ms)\n", 2 * kSteps,
                static_cast<long long>(std::chrono::duration_cast<Millis>(reportsTime).count()));
  } else {
    std::printf("only %zu of %d reports arrived within %lld ms\n", platform.RequestsTo("/api/setup/run-log").size(),
                2 * kSteps, static_cast<long long>(std::chrono::duration_cast<Millis>(reportsTime).count()));
  }
  std::printf("most threads in the wizard process: %d (target: at most 64)\n", maxThreads.load());
  return ApiStepBehindReportsThatNeverAnswer();
}
