// Step reports must never slow a run nor cost a thread each. Runs a feature of
// 2,000 manual steps against a platform that answers every report after
// 200 ms, and prints: how long the run took, how long until all 4,000 reports
// had arrived, and the most threads the wizard process had meanwhile.
//
// Targets: the run ends in well under a second, the reports arrive within
// 5 seconds, and the wizard never runs more than 64 threads.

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
  return 0;
}
