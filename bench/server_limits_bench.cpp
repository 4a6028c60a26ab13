// What hostile local clients cost the real program, measured from outside:
//  1. 100 POSTs that each declare and try to send 100 MB (to the run endpoint,
//     with the token): the program's resident memory before, at its peak and
//     after (from /proc/<pid>/status), and how long the 100 took;
//  2. the operator's status request while 100 idle connections and 100 slow
//     ones (a header line every half second, never finished) stay open: the
//     time of each answer, against the target of one second.
//
// Usage: server_limits_bench [status requests]   (default 20)

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/raw_connection.h"
#include "support/wizard_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::testing::RawConnection;
using velmo::testing::WizardProcess;

constexpr uint64_t kMiB = 1024 * 1024;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  return 0;
}
