// Time of a whole pre-flight check, through the real program: a feature of
// four steps (an API call, a bash script, a PowerShell script with the Graph
// sign-in, a manual step) whose two scripts are downloaded and hashed, with
// bash and a PowerShell stand-in that answers its probe at once, and the
// platform's catalog request. Prints the median and the slowest of a number of
// checks.
//
// Target: a check under 5 s when the programs answer promptly.
//
// Usage: preflight_bench [rounds]   (default 11)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/pwsh_probe_answer.h"
#include "support/wizard_process.h"

using velmo::testing::FakePlatform;
using velmo::testing::ScopedTempDir;
using velmo::testing::WizardProcess;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;

  FakePlatform platform;
  const std::string bashScript = "echo step\n" + std::string(200 * 1024, '#') + "\n";
  const std::string psScript = "Write-Output 'step'\n" + std::string(200 * 1024, '#') + "\n";
  platform.Reply("GET", "/scripts/a.sh", 200, bashScript, "text/plain");
  platform.Reply("GET", "/scripts/b.ps1", 200, psScript, "text/plain");
  const nlohmann::json steps = {
      {{"id", "api"}, {"label", "Create"}, {"kind", "api"}, {"apiRoute", "apps"},
       {"apiBodyTemplate", {{"name", "app-{{organizationId}}"}, {"owner", "{{owner}}"}}}},
      {{"id", "sh"}, {"label", "Bash"}, {"kind", "bash"}, {"scriptUrl", platform.Origin() + "/scripts/a.sh"},
       {"scriptSha256", velmo::steps::Sha256Hex(bashScript)}, {"argsTemplate", {"{{owner}}"}}},
      {{"id", "ps"}, {"label", "PowerShell"}, {"kind", "powershell"}, {"requiresLogin", "graph"},
       {"scriptUrl", platform.Origin() + "/scripts/b.ps1"}, {"scriptSha256", velmo::steps::Sha256Hex(psScript)}},
      {{"id", "man"}, {"label", "Confirm"}, {"kind", "manual"}, {"manualInstructions", "Check the portal."}},
  };
  const nlohmann::json catalog = {
      {"context", {{"organizationId", "org-1"}}},
      {"features", {{{"id", "four"}, {"name", "Four"},
                     {"variables", {{{"key", "owner"}, {"label", "Owner"}}}}, {"steps", steps}}}}};
  platform.Reply("GET", "/api/setup/catalog", 200, catalog.dump());

  ScopedTempDir tmp;
  ScopedTempDir bin;
  if (!velmo::testing::InstallPwshProbeAnswer(
          bin.Path(), "version=7.4.1\nlanguage=FullLanguage\npolicy=MachinePolicy=Undefined\n"
                      "module=Microsoft.Graph.Authentication=2.15.0\n")) {
    std::fprintf(stderr, "cannot put the PowerShell stand-in in place\n");
    return 1;
  }
  auto wizard = WizardProcess::Start(
      {.tmpDir = tmp.Path(), .env = {{"PATH", velmo::testing::PathWithFirst(bin.Path())}}});
  if (wizard->Port() == 0) {
    std::fprintf(stderr, "the wizard did not start: %s\n", wizard->Stderr().c_str());
    return 1;
  }
  auto http = wizard->Http();
  if (auto connected = velmo::testing::ConnectWizard(*http, platform.Base(), "k"); !connected) {
    std::fprintf(stderr, "%s\n", connected.message());
    return 1;
  }

  const std::string body = R"({"featureId":"four","variables":{"owner":"ops"}})";
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto res = http->Post("/local/check", body, "application/json");
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      std::fprintf(stderr, "the check was not answered: %s\n", res ? res->body.c_str() : "no answer");
      return 1;
    }
    const auto reply = nlohmann::json::parse(res->body);
    for (const auto& check : reply.at("checks")) {
      if (check.at("status") != "ok") {
        std::fprintf(stderr, "check %s is not ok: %s\n", check.at("id").get<std::string>().c_str(),
                     check.dump().c_str());
        return 1;
      }
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double slowest = times.back();
  for (const auto& [what, ms] : {std::pair{"four-step check, median", median}, std::pair{"four-step check, slowest", slowest}}) {
    fmt::print("{:<40} {:>9.1f} ms   target < 5000 ms{}\n", what, ms, ms < 5000 ? "" : "   MISSED");
  }
  return 0;
}
