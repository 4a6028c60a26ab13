// A burst of step reports against a platform that takes 200 ms per answer:
// how long until every report has been answered, and how many threads this
// process runs meanwhile. The fake platform runs in a child process (this
// program with "--serve"), so its thread pool is not counted. Prints its
// figures; not a test.
//
//   report_burst_bench [reports=4000] [delay-ms=200]

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "api/client.h"
#include "platform/process.h"
#include "support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

// Threads of this process, from /proc where there is one; -1 elsewhere.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int Serve(std::chrono::milliseconds delay) {
  velmo::testing::FakePlatform platform(320);
  platform.On("POST", "/api/setup/run-log", [delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content("", "application/json");
  });
  std::printf("port %d\n", platform.Port());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") return Serve(std::chrono::milliseconds(std::stoi(argv[2])));
  const int reports = argc > 1 ? std::stoi(argv[1]) : 4000;
  const int delayMs = argc > 2 ? std::stoi(argv[2]) : 200;

  auto server = velmo::platform::ChildProcess::Start({.program = argv[0], .args = {"--serve", std::to_string(delayMs)}});
  if (!server) {
    std::fprintf(stderr, "cannot start the fake platform: %s\n", server.error().message.c_str());
    return 1;
  }
  std::string banner;
  char buffer[256];
  while (banner.find('\n') == std::string::npos) {
    auto n = server->Read(velmo::platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    if (!n || *n == 0) {
      std::fprintf(stderr, "the fake platform did not start\n");
      return 1;
    }
    banner.append(buffer, *n);
  }
  const int port = std::stoi(banner.substr(5));
  auto client = velmo::api::Client::New("http://127.0.0.1:" + std::to_string(port) + "/api", "bench-key", "org-1");

  const int before = ThreadCount();
  int peak = before;
  std::atomic<int> ok{0}, failed{0};
  std::mutex mu;
  std::condition_variable cv;
  int remaining = reports;

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < reports; ++i) {
    const nlohmann::json body = {
        {"featureId", "bench"}, {"stepId", "s" + std::to_string(i)}, {"status", "started"}, {"message", ""}};
    client->PostInBackground("setup/run-log", body, [&](velmo::Result<std::string> r) {
      (r ? ok : failed).fetch_add(1);
      std::lock_guard lock(mu);
      if (--remaining == 0) cv.notify_all();
    });
  }
  const auto submitted = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, 20ms, [&] { return remaining == 0; })) peak = std::max(peak, ThreadCount());
  }
  const auto finished = std::chrono::steady_clock::now();
  server->Kill();
  (void)server->Wait();

  using Millis = std::chrono::duration<double, std::milli>;
  std::printf("reports: %d (ok %d, failed %d), platform answers after %d ms\n", reports, ok.load(), failed.load(),
              delayMs);
  std::printf("submitting took %.1f ms; all answered after %.1f ms\n", Millis(submitted - started).count(),
              Millis(finished - started).count());
  std::printf("threads of this process: %d before the burst, at most %d during it\n", before, peak);
  return failed.load() == 0 ? 0 : 1;
}
