// What hostile local clients cost the real program, measured from outside:
//  1. 100 POSTs that each declare and try to send 100 MB (to the run endpoint,
//     with the token): the program's resident memory before, at its peak and
//     after (from /proc/<pid>/status), and how long the 100 took;
//  2. the operator's status request while 100 idle connections and 100 slow
//     ones (a header line every half second, never finished) stay open: the
//     time of each answer, against the target of one second;
//  3. the status of a running run while 16 connects (as many as the program
//     has workers) to a platform that never answers have been abandoned by
//     their clients: the time of each answer, against the target of 250 ms.
//
// Usage: server_limits_bench [status requests]   (default 20)

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/raw_connection.h"
#include "support/wizard_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::testing::RawConnection;
using velmo::testing::WizardProcess;
using nlohmann::json;

constexpr uint64_t kMiB = 1024 * 1024;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Section 3: starts a run that sleeps, abandons 16 connects to a platform
// that holds every request, and times the run's status meanwhile.
int AbandonedConnects(WizardProcess& wizard, int statusRequests) {
  const std::string script = "sleep 60\n";
  velmo::testing::FakePlatform platform;
  const json step = {{"id", "s1"},
                     {"label", "Sleep"},
                     {"kind", "bash"},
                     {"scriptUrl", platform.Origin() + "/sleep.sh"},
                     {"scriptSha256", velmo::steps::Sha256Hex(script)}};
  const json catalog = {{"context", {{"organizationId", "org"}}},
                        {"features", {{{"id", "sleep"}, {"name", "Sleep"}, {"steps", {step}}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("GET", "/sleep.sh", 200, script, "text/plain");
  platform.Reply("POST", "/api/setup/run-log", 200, "{}");
  auto http = wizard.Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    fmt::print(stderr, "{}\n", connected.message());
    return 1;
  }
  auto started = http->Post("/local/run", R"({"featureId":"sleep"})", "application/json");
  if (!started || started->status != 200) {
    fmt::print(stderr, "the run did not start\n");
    return 1;
  }
  const std::string statusPath = "/local/run/status?id=" + json::parse(started->body).at("runId").get<std::string>();

  constexpr size_t kAbandoned = 16;
  velmo::testing::FakePlatform never(kAbandoned + 4);
  never.Hold("GET", "/api/setup/catalog");
  const std::string body = json{{"apiBase", never.Base()}, {"apiKey", "other"}}.dump();
  const std::string request = fmt::format(
      "POST /local/connect HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Velmo-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      wizard.Port(), wizard.Token(), body.size(), body);
  {
    std::vector<RawConnection> clients;
    for (size_t i = 0; i < kAbandoned; ++i) {
      clients.emplace_back(wizard.Port());
      clients.back().Send(request);
    }
    if (!never.WaitForRequests("/api/setup/catalog", kAbandoned, std::chrono::seconds(30))) {
      fmt::print(stderr, "the connects did not reach the platform\n");
      return 1;
    }
  }  // the clients leave
  http->set_read_timeout(30);
  std::vector<double> times;
  int unanswered = 0;
  for (int i = 0; i < statusRequests; ++i) {
    const auto t0 = Clock::now();
    auto res = http->Get(statusPath);
    if (!res || res->status != 200) ++unanswered;
    times.push_back(Millis(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  fmt::print("status of a running run after {} abandoned connects to a platform that never answers: first {:.1f} ms, "
             "median {:.1f} ms, max {:.1f} ms over {} requests, {} unanswered (target: every answer within 250 ms)\n",
             kAbandoned, times.front(), times[times.size() / 2], times.back(), times.size(), unanswered);
  return unanswered == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int statusRequests = argc > 1 ? std::atoi(argv[1]) : 20;
  velmo::testing::ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() <= 0) {
    fmt::print(stderr, "the wizard did not start: {}\n", wizard->Stderr());
    return 1;
  }
  const int port = wizard->Port();

  // 1. Large bodies.
  const auto before = velmo::testing::MemoryOf(wizard->Pid());
  const std::string head = fmt::format(
      "POST /local/run HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Velmo-Token: {}\r\nContent-Length: {}\r\n\r\n", port,
      wizard->Token(), 100 * kMiB);
  const auto start = Clock::now();
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    refused += velmo::testing::StatusOf(velmo::testing::SendDeclaredBody(port, head, 100 * kMiB)) == 413;
  }
  const double took = Millis(Clock::now() - start);
  const auto after = velmo::testing::MemoryOf(wizard->Pid());
  fmt::print("100 requests of 100 MB: {} answered 413 in {:.0f} ms\n", refused, took);
  fmt::print("resident memory: before {:.1f} MiB, peak {:.1f} MiB, after {:.1f} MiB (target: under 64 MiB)\n",
             double(before.current) / kMiB, double(after.peak) / kMiB, double(after.current) / kMiB);

  // 2. Slow and idle connections.
  std::vector<RawConnection> idle, slow;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(port);
    slow.emplace_back(port);
    slow.back().Send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int line = 0; !stop; ++line) {
      for (auto& c : slow) c.Send(fmt::format("X-Slow-{}: v\r\n", line));
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto http = wizard->Http();
  http->set_read_timeout(30);
  std::vector<double> times;
  int unanswered = 0;
  for (int i = 0; i < statusRequests; ++i) {
    const auto t0 = Clock::now();
    auto res = http->Get("/local/run/status?id=run-1");
    if (!res) ++unanswered;
    times.push_back(Millis(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  trickle.join();
  int closed = 0;
  for (auto& c : idle) closed += c.PeerClosed();
  for (auto& c : slow) closed += c.PeerClosed();
  std::sort(times.begin(), times.end());
  fmt::print("status with 200 slow or idle connections open: median {:.1f} ms, max {:.1f} ms over {} requests, "
             "{} unanswered, {} of the 200 closed by the server (target: every answer within 1000 ms)\n",
             times[times.size() / 2], times.back(), times.size(), unanswered, closed);
  idle.clear();
  slow.clear();
  return AbandonedConnects(*wizard, statusRequests);
}
