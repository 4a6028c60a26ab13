// Streaming cost of the process runner: a bash script prints 1,000,000 lines
// of 80 bytes (79 characters and a line feed). It runs through
// process::RunProgram into a run's step output, and, for comparison, piped
// into `cat > /dev/null`, the simplest reader of the same pipe. Rounds
// alternate the two; the figures are wall times from start to return and
// their ratio. A last round polls the run while it streams, as a status
// request does (a snapshot under the run lock, then the reply encoded), and
// reports how long the lock was held and how long each whole reply took.
// Then the same step's output goes into a run with two secrets to mask, and
// a million lines of mixed text (paths, addresses, JSON, escapes) are masked
// in the process itself, against the same lines without secrets.
//
// Then the same script runs as a script step of the real program, served by
// the fake platform: from the run request until the step's "success" report
// reaches the platform (the run is done right after it), against the cat
// pipeline once more, while a poller asks for the run's status every 1.5 s
// as the page does and records how long each answer took.
//
// Usage: streaming_bench [rounds]   (default 3)
//        streaming_bench step [rounds]   (only the wizard step against cat)
//        streaming_bench mask [rounds]   (only the masking rounds)

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/paths.h"
#include "catalog/catalog.h"
#include "process/runner.h"
#include "run/run.h"
#include "run/status.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/wizard_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLines = 1000000;
constexpr size_t kLineBytes = 80;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU seconds this process spent in the last RunStreamed (reader threads included).
double lastCpuSeconds = 0;

// RunProgram into a fresh run; with a poller when pollEvery is not zero,
// which records how long each snapshot held the lock (lockMs) and how long
// the whole reply took (replyMs).
double RunStreamed(const std::string& script, std::chrono::milliseconds pollEvery, std::vector<double>* lockMs,
                   std::vector<double>* replyMs, std::vector<std::string> secrets = {}) {
  velmo::catalog::Feature feature;
  feature.id = "lines";
  feature.steps.push_back(velmo::catalog::Step{.id = "s1", .label = "Lines", .kind = "bash"});
  velmo::run::Run run("run-1", feature, std::move(secrets));
  std::atomic<bool> done{false};
  std::thread poller;
  if (pollEvery.count() > 0) {
    poller = std::thread([&] {
      while (!done) {
        std::this_thread::sleep_for(pollEvery);
        const auto t0 = Clock::now();
        const velmo::run::RunSnapshot snapshot = run.Snapshot();
        const auto t1 = Clock::now();
        const std::string reply = velmo::run::EncodeStatus(snapshot);
        const auto t2 = Clock::now();
        lockMs->push_back(Seconds(t1 - t0) * 1000);
        replyMs->push_back(Seconds(t2 - t0) * 1000);
      }
    });
  }
  const std::clock_t cpu0 = std::clock();
  const auto t0 = Clock::now();
  const velmo::Status status = velmo::process::RunProgram(
      "bash", {script},
      [&run](std::string_view line, velmo::LinePiece piece) { run.AppendOutput(0, line, piece); });
  const double elapsed = Seconds(Clock::now() - t0);
  lastCpuSeconds = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  done = true;
  if (poller.joinable()) poller.join();
  if (!status) {
    fmt::print(stderr, "RunProgram failed: {}\n", status.error().message);
    std::exit(1);
  }
  const size_t stored = run.Snapshot().steps[0].output.RawSize();
  if (stored != kLines * kLineBytes) {
    fmt::print(stderr, "unexpected output size {}\n", stored);
    std::exit(1);
  }
  return elapsed;
}

// bash -c 'bash script | cat > /dev/null', waited for.
double RunIntoCat(const std::string& bash, const std::string& script) {
  const auto t0 = Clock::now();
  auto child = velmo::platform::ChildProcess::Start(
      {.program = bash, .args = {"-c", "bash '" + script + "' | cat > /dev/null"}, .env = std::nullopt});
  if (!child) {
    fmt::print(stderr, "start failed: {}\n", child.error().message);
    std::exit(1);
  }
  char buffer[4096];
  for (auto stream : {velmo::platform::ChildProcess::Stream::kOutput, velmo::platform::ChildProcess::Stream::kError}) {
    while (true) {
      auto n = child->Read(stream, buffer, sizeof buffer);
      if (!n || *n == 0) break;
    }
  }
  auto exit = child->Wait();
  const double elapsed = Seconds(Clock::now() - t0);
  if (!exit || !exit->Success()) {
    fmt::print(stderr, "the cat pipeline failed\n");
    std::exit(1);
  }
  return elapsed;
}

// The script as a step of the real program; the wall time from the run
// request to the step's success report, and the status latencies seen.
double RunAsWizardStep(const std::string& scriptBody, std::vector<double>* statusMs, size_t* lastStatusBytes) {
  using nlohmann::json;
  velmo::testing::FakePlatform platform;
  platform.Reply("GET", "/lines.sh", 200, scriptBody, "text/plain");
  const json step = {{"id", "s1"},
                     {"label", "Lines"},
                     {"kind", "bash"},
                     {"scriptUrl", platform.Origin() + "/lines.sh"},
                     {"scriptSha256", velmo::steps::Sha256Hex(scriptBody)}};
  const json catalog = {{"context", {{"organizationId", "org"}}},
                        {"features", {{{"id", "lines"}, {"name", "Lines"}, {"steps", {step}}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("POST", "/api/setup/run-log", 200, "{}");
  velmo::testing::ScopedTempDir tmp;
  auto wizard = velmo::testing::WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() == 0) {
    fmt::print(stderr, "the wizard did not start: {}\n", wizard->Stderr());
    std::exit(1);
  }
  auto http = wizard->Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    fmt::print(stderr, "{}\n", connected.message());
    std::exit(1);
  }

  std::atomic<bool> done{false};
  std::thread poller([&] {
    auto client = wizard->Http();
    while (!done) {
      for (int i = 0; i < 150 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) break;
      const auto t0 = Clock::now();
      auto res = client->Get("/local/run/status?id=run-1");
      if (res) {
        statusMs->push_back(Seconds(Clock::now() - t0) * 1000);
        *lastStatusBytes = res->body.size();
      }
    }
  });
  const auto t0 = Clock::now();
  auto started = http->Post("/local/run", R"({"featureId":"lines"})", "application/json");
  // Started, then success: the second report.
  const bool reported = started && started->status == 200 &&
                        platform.WaitForRequests("/api/setup/run-log", 2, std::chrono::minutes(5));
  const double elapsed = Seconds(Clock::now() - t0);
  done = true;
  poller.join();
  const auto reports = platform.RequestsTo("/api/setup/run-log");
  if (!reported || reports.size() < 2 || json::parse(reports[1].body).value("status", "") != "success") {
    fmt::print(stderr, "the step did not succeed\n");
    std::exit(1);
  }
  return elapsed;
}

// Secrets as an operator might give them: a password with punctuation and a
// long token.
std::vector<std::string> BenchSecrets() { return {"S3cr3t-Pa55!", "tok_7f3a9c1e5b2d4f60a8e7c3b1d9f2e4a6"}; }

// Lines of the kinds steps print, none holding a secret: 80 bytes on average.
std::vector<std::string> MixedLines() {
  return {
      "Installing package Microsoft.Graph.Authentication 2.15.0 from https://www.powershellgallery.com/api/v2",
      "C:\\Users\\admin\\AppData\\Local\\Temp\\velmo-setup-1234\\run-1\\s1.ps1",
      R"({"id":"a1b2c3","displayName":"VELMO Connector","appId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
      "WARNING: the module 'ExchangeOnlineManagement' is already loaded (100%)",
      "Tenant: contoso.onmicrosoft.com  Subscription: 00000000-0000-0000-0000-000000000000",
      "dGhpcyBpcyBub3QgYSBzZWNyZXQsIGp1c3Qgc29tZSBiYXNlNjQgdGV4dA==",
      "status=ok&next=%2Fapi%2Fsetup%2Frun-log&retry=0",
      "Done.",
  };
}

// Appends kLines mixed lines to a fresh run's step; the time per line in ns.
double AppendMixed(std::vector<std::string> secrets) {
  velmo::catalog::Feature feature;
  feature.id = "lines";
  feature.steps.push_back(velmo::catalog::Step{.id = "s1", .label = "Lines", .kind = "bash"});
  velmo::run::Run run("run-1", feature, std::move(secrets));
  const std::vector<std::string> lines = MixedLines();
  const auto t0 = Clock::now();
  for (size_t i = 0; i < kLines; ++i) run.AppendOutput(0, lines[i % lines.size()]);
  return Seconds(Clock::now() - t0) * 1e9 / static_cast<double>(kLines);
}

}  // namespace

int main(int argc, char** argv) {
  const bool onlyStep = argc > 1 && std::string_view(argv[1]) == "step";
  const bool onlyMask = argc > 1 && std::string_view(argv[1]) == "mask";
  if (onlyStep || onlyMask) {
    --argc;
    ++argv;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  velmo::testing::ScopedTempDir dir;
  const std::string script = velmo::platform::JoinPath(dir.Path(), "lines.sh");
  const std::string body = fmt::format(
      "line=$(printf '%0{}d' 0)\n"
      "for ((i = 0; i < {}; i++)); do echo \"$line\"; done\n",
      kLineBytes - 1, kLines);
  if (!velmo::platform::WriteWholeFile(script, body, 0600)) return 1;
  const auto bash = velmo::platform::FindProgram("bash");
  if (!bash) {
    fmt::print(stderr, "{}\n", bash.error().message);
    return 1;
  }

  fmt::print("{} lines of {} bytes, {} rounds\n", kLines, kLineBytes, rounds);
  if (onlyStep) {
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> statusMs;
      size_t lastStatusBytes = 0;
      const double asStep = RunAsWizardStep(body, &statusMs, &lastStatusBytes);
      const double catAgain = RunIntoCat(*bash, script);
      fmt::print("round {}: as a wizard step {:.3f} s, cat {:.3f} s, ratio {:.3f}; {} status replies, median {:.1f} ms "
                 "(last {} bytes)\n",
                 round + 1, asStep, catAgain, asStep / catAgain, statusMs.size(),
                 statusMs.empty() ? 0.0 : Median(statusMs), lastStatusBytes);
    }
    return 0;
  }
  std::vector<double> streamed, cat;
  for (int round = 0; round < rounds && !onlyMask; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = RunStreamed(script, {}, nullptr, nullptr);
      b = RunIntoCat(*bash, script);
    } else {
      b = RunIntoCat(*bash, script);
      a = RunStreamed(script, {}, nullptr, nullptr);
    }
    streamed.push_back(a);
    cat.push_back(b);
    fmt::print("round {}: RunProgram {:.3f} s (reader CPU {:.3f} s), cat {:.3f} s, ratio {:.3f}\n", round + 1, a,
               lastCpuSeconds, b, a / b);
  }
  if (!onlyMask) {
    const double ms = Median(streamed), mc = Median(cat);
    fmt::print("median: RunProgram {:.3f} s, cat {:.3f} s, ratio {:.3f}\n", ms, mc, ms / mc);
  }

  std::vector<double> lockMs, replyMs;
  const double polled = onlyMask ? 0 : RunStreamed(script, std::chrono::milliseconds(250), &lockMs, &replyMs);
  if (!lockMs.empty()) {
    fmt::print("with a status reply every 250 ms: RunProgram {:.3f} s; {} replies, run lock held median {:.3f} ms, "
               "max {:.3f} ms; whole reply median {:.2f} ms, max {:.2f} ms\n",
               polled, lockMs.size(), Median(lockMs), *std::max_element(lockMs.begin(), lockMs.end()),
               Median(replyMs), *std::max_element(replyMs.begin(), replyMs.end()));
  }

  // Masking, which every stored line goes through: the target is no
  // noticeable slow-down, taken as at most 10 % over the same work without
  // secrets.
  std::vector<double> plain, masked;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(RunStreamed(script, {}, nullptr, nullptr));
    masked.push_back(RunStreamed(script, {}, nullptr, nullptr, BenchSecrets()));
  }
  const double mp = Median(plain), mm = Median(masked);
  fmt::print("with two secrets to mask: RunProgram median {:.3f} s against {:.3f} s without, ratio {:.3f} "
             "(target at most 1.10)\n",
             mm, mp, mm / mp);
  std::vector<double> plainNs, maskedNs;
  for (int round = 0; round < rounds; ++round) {
    plainNs.push_back(AppendMixed({}));
    maskedNs.push_back(AppendMixed(BenchSecrets()));
  }
  const double np = Median(plainNs), nm = Median(maskedNs);
  // A step streams a line in about a microsecond (the cat pipeline above), so
  // masking may add a quarter of that at most.
  fmt::print("mixed lines appended in process: {:.0f} ns a line with two secrets, {:.0f} ns without: masking adds "
             "{:.0f} ns a line (target at most 250)\n",
             nm, np, nm - np);
  if (onlyMask) return 0;

  std::vector<double> statusMs;
  size_t lastStatusBytes = 0;
  const double asStep = RunAsWizardStep(body, &statusMs, &lastStatusBytes);
  const double catAgain = RunIntoCat(*bash, script);
  fmt::print("as a wizard step (run request to success report): {:.3f} s, cat {:.3f} s, ratio {:.3f}\n", asStep,
             catAgain, asStep / catAgain);
  if (!statusMs.empty()) {
    fmt::print("status requests every 1.5 s meanwhile: {}, median {:.1f} ms, max {:.1f} ms (last reply {} bytes)\n",
               statusMs.size(), Median(statusMs), *std::max_element(statusMs.begin(), statusMs.end()),
               lastStatusBytes);
  }
  return 0;
}
