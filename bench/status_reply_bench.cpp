// Cost of a big status reply: a script step of the real program prints
// 16 MiB of output; then, round after round, the run's whole status reply is
// fetched from the wizard, and the very same bytes, written to a file, from
// nginx on the same machine, both over one kept-alive connection each. It
// prints the median times and their ratio (the target: the wizard within 3×
// nginx), the time and size of an incremental poll that finds nothing new,
// and the wizard's memory (resident and peak) against the stored output
// (the target: under 3×).
//
// Skips, saying so, when nginx is not installed.
//
// Usage: status_reply_bench [rounds]   (default 15)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/wizard_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kOutputBytes = 16 * 1024 * 1024;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A value in kB from /proc/<pid>/status ("VmRSS", "VmHWM"), or 0.
long ProcStatusKb(int64_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// A loopback port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t size = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The name of the user this process runs as.
std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// nginx serving dir on port, as a child of this process, until destroyed.
class Nginx {
 public:
  static std::unique_ptr<Nginx> Start(const std::string& program, const std::string& dir, int port) {
    const std::string conf = velmo::platform::JoinPath(dir, "nginx.conf");
    const std::string text = fmt::format(
        // Workers read the files as this user (a root master would otherwise
        // hand them to "nobody", who cannot enter the private directory).
        "daemon off;\nuser {2};\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log stderr error;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
        "  client_body_temp_path {0}/t1;\n"
        "  types {{ application/json json; }}\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n}}\n",
        dir, port, UserName());
    if (!velmo::platform::WriteWholeFile(conf, text, 0600)) return nullptr;
    auto child = velmo::platform::ChildProcess::Start(
        {.program = program, .args = {"-p", dir, "-c", conf, "-e", "stderr"}, .env = std::nullopt});
    if (!child) {
      fmt::print(stderr, "nginx: {}\n", child.error().message);
      return nullptr;
    }
    return std::unique_ptr<Nginx>(new Nginx(std::move(*child)));
  }
  ~Nginx() {
    child_.Kill();
    (void)child_.Wait();
  }

 private:
  explicit Nginx(velmo::platform::ChildProcess child) : child_(std::move(child)) {}
  velmo::platform::ChildProcess child_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const auto nginxProgram = velmo::platform::FindProgram("nginx");
  std::string nginxPath;
  if (nginxProgram) {
    nginxPath = *nginxProgram;
  } else if (std::ifstream("/usr/sbin/nginx").good()) {
    nginxPath = "/usr/sbin/nginx";
  } else {
    fmt::print("status_reply_bench: skipped: nginx is not installed (apt-get install nginx-light)\n");
    return 0;
  }

  // 79 characters and a line feed per line, cut at exactly 16 MiB.
  const std::string script = fmt::format("yes {} | head -c {}\n", std::string(79, 'x'), kOutputBytes);
  velmo::testing::FakePlatform platform;
  const json catalog = {
      {"context", {{"organizationId", "org-1"}, {"tenantId", "t-1"}}},
      {"features",
       {{{"id", "big"},
         {"name", "Big output"},
         {"steps",
          {{{"id", "s1"},
            {"label", "Print"},
            {"kind", "bash"},
            {"scriptUrl", platform.Origin() + "/big.sh"},
            {"scriptSha256", velmo::steps::Sha256Hex(script)}}}}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("GET", "/big.sh", 200, script, "text/plain");
  platform.Reply("POST", "/api/setup/run-log", 200, "{}");

  velmo::testing::ScopedTempDir tmp;
  auto wizard = velmo::testing::WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() == 0) {
    fmt::print(stderr, "the wizard did not start: {}\n", wizard->Stderr());
    return 1;
  }
  auto http = wizard->Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    fmt::print(stderr, "{}\n", connected.message());
    return 1;
  }
  auto res = http->Post("/local/run", R"({"featureId":"big"})", "application/json");
  if (!res || res->status != 200) {
    fmt::print(stderr, "run failed to start\n");
    return 1;
  }
  const std::string id = json::parse(res->body).at("runId").get<std::string>();
  fmt::print("run {} started; waiting for its 16 MiB of output\n", id);
  std::fflush(stdout);
  const std::string body = velmo::testing::WaitForRunEnd(*http, id, std::chrono::minutes(5));
  if (body.empty()) return 1;
  const json status = json::parse(body);
  const size_t stored = status["steps"][0]["output"].get<std::string>().size();
  fmt::print("stored output: {} bytes; status reply: {} bytes\n", stored, body.size());
  std::fflush(stdout);

  // The same bytes as a file for nginx.
  const std::string www = velmo::platform::JoinPath(tmp.Path(), "www");
  if (!velmo::platform::MakeDirs(www, 0700) ||
      !velmo::platform::WriteWholeFile(velmo::platform::JoinPath(www, "status.json"), body, 0644)) {
    fmt::print(stderr, "cannot write the file for nginx\n");
    return 1;
  }
  const int port = FreePort();
  auto nginx = Nginx::Start(nginxPath, tmp.Path(), port);
  if (!nginx) return 1;
  httplib::Client web("127.0.0.1", port);
  web.set_keep_alive(true);
  web.set_read_timeout(60, 0);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = web.Get("/status.json");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!up) {
    fmt::print(stderr, "nginx did not answer on port {}\n", port);
    return 1;
  }

  fmt::print("nginx answers on port {}\n", port);
  std::fflush(stdout);
  auto poller = wizard->Http();
  poller->set_keep_alive(true);
  // As a plain client asks (no compression), and as a browser asks.
  const httplib::Headers plain = {{"Accept-Encoding", "identity"}};
  const httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br"}};
  std::vector<double> wizardMs;
  std::vector<double> wizardBrowserMs;
  std::vector<double> nginxMs;
  std::vector<double> nginxBrowserMs;
  size_t wizardBytes = 0;
  size_t nginxBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto a = poller->Get("/local/run/status?id=" + id, plain);
    wizardMs.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto c = poller->Get("/local/run/status?id=" + id, browser);
    wizardBrowserMs.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto b = web.Get("/status.json", plain);
    nginxMs.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto d = web.Get("/status.json", browser);
    nginxBrowserMs.push_back(Ms(Clock::now() - t0));
    if (!d || d->body != b->body) {
      fmt::print(stderr, "round {}: nginx answered a browser's request differently\n", r);
      return 1;
    }
    if (!a || !b || !c || a->status != 200 || b->status != 200 || a->body != b->body || c->body != b->body) {
      const auto describe = [](const httplib::Result& x) {
        return x ? fmt::format("{} ({} bytes)", x->status, x->body.size()) : httplib::to_string(x.error());
      };
      fmt::print(stderr, "round {}: the replies differ or failed: wizard {}, wizard as a browser {}, nginx {}\n", r,
                 describe(a), describe(c), describe(b));
      return 1;
    }
    wizardBytes = a->body.size();
    nginxBytes = b->body.size();
  }

  // A poll that finds nothing new.
  std::vector<double> emptyMs;
  size_t emptyBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto a = poller->Get("/local/run/status?id=" + id + "&since=" + std::to_string(kOutputBytes * 2));
    emptyMs.push_back(Ms(Clock::now() - t0));
    if (a) emptyBytes = a->body.size();
  }

  const long rssKb = ProcStatusKb(wizard->Pid(), "VmRSS");
  const long peakKb = ProcStatusKb(wizard->Pid(), "VmHWM");
  const double wizardMedian = Median(wizardMs);
  const double nginxMedian = Median(nginxMs);
  fmt::print("{} rounds over kept-alive connections, median times:\n", rounds);
  const double browserMedian = Median(wizardBrowserMs);
  const double nginxBrowserMedian = Median(nginxBrowserMs);
  fmt::print("  wizard status reply              {:8.2f} ms  ({} bytes)\n", wizardMedian, wizardBytes);
  fmt::print("  nginx, same bytes from a file    {:8.2f} ms  ({} bytes)\n", nginxMedian, nginxBytes);
  fmt::print("  ratio wizard/nginx               {:8.2f}   (target: under 3)\n", wizardMedian / nginxMedian);
  fmt::print("  asked as a browser asks (Accept-Encoding: gzip, deflate, br):\n");
  fmt::print("  wizard                           {:8.2f} ms\n", browserMedian);
  fmt::print("  nginx                            {:8.2f} ms\n", nginxBrowserMedian);
  fmt::print("  ratio wizard/nginx               {:8.2f}   (target: under 3)\n", browserMedian / nginxBrowserMedian);
  fmt::print("  poll with since at the end: {:.3f} ms, {} bytes\n", Median(emptyMs), emptyBytes);
  const double storedMb = static_cast<double>(stored) / (1024 * 1024);
  fmt::print("wizard memory while polled: resident {:.1f} MiB, peak {:.1f} MiB; stored output {:.1f} MiB\n",
             static_cast<double>(rssKb) / 1024.0, static_cast<double>(peakKb) / 1024.0, storedMb);
  fmt::print("  ratio peak/stored    {:8.2f}   (target: under 3)\n", static_cast<double>(peakKb) / 1024.0 / storedMb);
  return 0;
}
