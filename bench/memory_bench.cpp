// Peak memory of the real program (VmHWM of /proc/<pid>/status, Linux) in
// two cases that used to grow with their size:
//  1. a script step whose script is 2 GiB, served by the fake platform; the
//     published digest is another one, so the step downloads, writes and
//     hashes all of it and then fails its integrity check (target: the
//     wizard's peak under 64 MB);
//  2. a connect whose catalog is 32 MiB (33554432 bytes: the most the wizard
//     takes) of ordinary features; the figure is how much the peak grows
//     over the wizard's peak before the connect (target: under 3 times the
//     catalog's size).
//  3. the wizard idle after its start: resident memory (target 10 MB), split
//     into anonymous memory and pages of mapped files, its proportional share
//     (shared pages divided among the processes that map them), and the
//     mappings that hold the most.
// Each figure is printed beside its target. A wizard is started for each.
//
// Usage: memory_bench [download|catalog|idle]   (default all three)

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_platform.h"
#include "support/scoped_temp_dir.h"
#include "support/wizard_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr uint64_t kScriptBytes = uint64_t{2} << 30;
constexpr uint64_t kCatalogBytes = uint64_t{32} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

double AsDouble(uint64_t n) { return static_cast<double>(n); }

// VmHWM of a process in bytes; 0 when it cannot be read.
uint64_t PeakOf(int64_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::unique_ptr<velmo::testing::WizardProcess> StartWizard(const velmo::testing::ScopedTempDir& tmp) {
  auto wizard = velmo::testing::WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() == 0) {
    fmt::print(stderr, "the wizard did not start: {}\n", wizard->Stderr());
    std::exit(1);
  }
  return wizard;
}

int DownloadPeak() {
  velmo::testing::FakePlatform platform;
  // The script, made as it is sent: 1 MiB of text over and over.
  auto pattern = std::make_shared<std::string>();
  while (pattern->size() < (1u << 20)) pattern->append("echo 'a line of a very long script'\n");
  pattern->resize(1u << 20);
  platform.On("GET", "/big.sh", [pattern](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kScriptBytes, "application/octet-stream",
                             [pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t at = offset % pattern->size();
                               const size_t n = std::min(length, pattern->size() - at);
                               return sink.write(pattern->data() + at, n);
                             });
  });
  const json step = {{"id", "s1"},
                     {"label", "Big"},
                     {"kind", "bash"},
                     {"scriptUrl", platform.Origin() + "/big.sh"},
                     {"scriptSha256", std::string(64, '0')}};
  const json catalog = {{"context", {{"organizationId", "org"}}},
                        {"features", {{{"id", "big"}, {"name", "Big"}, {"steps", {step}}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  platform.Reply("POST", "/api/setup/run-log", 200, "{}");
  velmo::testing::ScopedTempDir tmp;
  auto wizard = StartWizard(tmp);
  auto http = wizard->Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    fmt::print(stderr, "{}\n", connected.message());
    return 1;
  }
  const uint64_t before = PeakOf(wizard->Pid());
  const auto t0 = Clock::now();
  auto started = http->Post("/local/run", R"({"featureId":"big"})", "application/json");
  if (!started || started->status != 200) {
    fmt::print(stderr, "the run did not start\n");
    return 1;
  }
  // "started", then "failed" once the whole script was checked.
  if (!platform.WaitForRequests("/api/setup/run-log", 2, std::chrono::minutes(5))) {
    fmt::print(stderr, "the step did not end\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t peak = PeakOf(wizard->Pid());
  const std::string report = platform.RequestsTo("/api/setup/run-log")[1].body;
  const bool checked = report.find("integrity check failed") != std::string::npos;
  fmt::print("2 GiB script download: wizard peak {:.1f} MB (target under 64 MB), before the run {:.1f} MB; "
             "{:.1f} s, {:.0f} MB/s; the step ended with {}\n",
             AsDouble(peak) / 1e6, AsDouble(before) / 1e6, seconds, AsDouble(kScriptBytes) / 1e6 / seconds,
             checked ? "its integrity check, as meant" : "something else: " + report);
  return checked ? 0 : 1;
}

// A catalog of kCatalogBytes: ordinary features with a manual step each, and
// a pad that makes the size exact.
std::string LargeCatalog() {
  std::string text = R"({"context":{"organizationId":"org-1"},"features":[)";
  for (int i = 0; text.size() < kCatalogBytes - 4096; ++i) {
    if (i > 0) text += ',';
    text += json{{"id", fmt::format("feature-{}", i)},
                 {"name", fmt::format("Feature number {}", i)},
                 {"description", "Sets up one more thing for the organization, with a few words about it."},
                 {"icon", "gear"},
                 {"estMinutes", 5},
                 {"steps",
                  {{{"id", "s1"}, {"label", "Do it"}, {"kind", "manual"}, {"instructions", "Open the portal and click."}}}}}
                .dump();
  }
  text += R"(],"pad":")";
  text.append(kCatalogBytes - text.size() - 2, 'p');
  text += "\"}";
  return text;
}

int CatalogPeak() {
  velmo::testing::FakePlatform platform;
  const std::string catalog = LargeCatalog();
  if (catalog.size() != kCatalogBytes) {
    fmt::print(stderr, "the catalog is {} bytes\n", catalog.size());
    return 1;
  }
  // A type the fake's library does not compress: packing 32 MiB with brotli
  // would take it minutes.
  platform.Reply("GET", "/api/setup/catalog", 200, catalog, "application/octet-stream");
  velmo::testing::ScopedTempDir tmp;
  auto wizard = StartWizard(tmp);
  auto http = wizard->Http();
  http->set_read_timeout(120, 0);
  const uint64_t before = PeakOf(wizard->Pid());
  const auto t0 = Clock::now();
  auto res = http->Post("/local/connect", json{{"apiBase", platform.Base()}, {"apiKey", "k"}}.dump(),
                        "application/json");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!res || res->status != 200) {
    fmt::print(stderr, "connect: {} after {:.1f} s\n",
               res ? fmt::format("{} {}", res->status, res->body.substr(0, 300)) : httplib::to_string(res.error()),
               seconds);
    return 1;
  }
  const uint64_t peak = PeakOf(wizard->Pid());
  const double growth = static_cast<double>(peak - before) / static_cast<double>(kCatalogBytes);
  fmt::print("32 MiB catalog connect: wizard peak {:.1f} MiB, {:.1f} MiB over its {:.1f} MiB before, "
             "{:.2f} times the catalog (target under 3); {:.1f} s\n",
             AsDouble(peak) / kMiB, AsDouble(peak - before) / kMiB, AsDouble(before) / kMiB, growth, seconds);
  return 0;
}

// The named fields of /proc/<pid>/status or smaps_rollup, in kB.
std::map<std::string, uint64_t> KilobytesOf(const std::string& file, const std::vector<std::string>& names) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& name : names) {
      if (line.starts_with(name + ":")) out[name] = std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return out;
}

// Whether a line of /proc/<pid>/smaps starts a mapping ("<hex>-<hex> ...")
// rather than giving one of its fields ("Rss:   12 kB").
bool IsMappingLine(const std::string& line) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string::npos || dash == 0 || space == std::string::npos || dash > space) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space),
                     [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

int IdleFootprint() {
  velmo::testing::ScopedTempDir tmp;
  auto wizard = StartWizard(tmp);
  // Answered once: the server is up and has served a request.
  auto http = wizard->Http();
  (void)http->Get("/local/catalog");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto pid = wizard->Pid();
  const auto status = KilobytesOf(fmt::format("/proc/{}/status", pid), {"VmRSS", "RssAnon", "RssFile", "Threads"});
  const auto rollup = KilobytesOf(fmt::format("/proc/{}/smaps_rollup", pid), {"Pss"});
  fmt::print("idle after start: resident {:.1f} MB (target 10 MB): anonymous {:.1f} MB, mapped files {:.1f} MB; "
             "proportional share {:.1f} MB; {} threads\n",
             AsDouble(status.at("VmRSS")) / 1e3, AsDouble(status.at("RssAnon")) / 1e3,
             AsDouble(status.at("RssFile")) / 1e3, AsDouble(rollup.at("Pss")) / 1e3, status.at("Threads"));
  // Resident kB per mapped file; nameless anonymous mappings count together.
  std::map<std::string, uint64_t> perMapping;
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::string line;
  std::string current;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      perMapping[current] += std::strtoull(line.c_str() + 4, nullptr, 10);
    } else if (IsMappingLine(line)) {
      // "<start>-<end> <perms> <offset> <dev> <inode>   <path or [name]>"
      const auto at = line.find_first_of("/[");
      current = at == std::string::npos ? "(anonymous)" : line.substr(at);
    }
  }
  std::vector<std::pair<uint64_t, std::string>> largest;
  for (const auto& [name, kb] : perMapping) largest.emplace_back(kb, name);
  std::sort(largest.rbegin(), largest.rend());
  for (size_t i = 0; i < largest.size() && i < 12; ++i) {
    fmt::print("  {:6} kB  {}\n", largest[i].first, largest[i].second);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  int failed = 0;
  if (which.empty() || which == "download") failed |= DownloadPeak();
  if (which.empty() || which == "catalog") failed |= CatalogPeak();
  if (which.empty() || which == "idle") failed |= IdleFootprint();
  return failed;
}
