// Failed script steps through the real program: a script that prints a known
// failure (or meets one) and exits gets the named cause and fix in the
// incremental status reply, and the plain reply stays without it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/diagnosis.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

// One failure of each family the table knows, as a script's output shows it.
struct Group {
  std::string id;
  std::string script;  // the bash script's body
  std::string_view rule;
  std::string cause = {};  // when the row fills in a name: the cause (and fix) spelled out
  std::string fix = {};
};

// A script that prints the text on its standard error and exits 1.
std::string Printing(const std::string& text) {
  return "echo 'working'\ncat >&2 <<'EOF'\n" + text + "\nEOF\nexit 1\n";
}

std::vector<Group> Groups() {
  return {
      {.id = "policy",
       .script = Printing("& : File C:\\T\\s-wrapper.ps1 cannot be loaded because running scripts is disabled on this\n"
                          "system. For more information, see about_Execution_Policies at "
                          "https:/go.microsoft.com/fwlink/?LinkID=135170.\n"
                          "    + CategoryInfo          : SecurityError: (:) [], PSSecurityException"),
       .rule = "execution-policy-disabled",
       .cause = "PowerShell refused to run the step's script: running scripts is disabled by the execution policy."},
      {.id = "language",
       .script = Printing("Cannot invoke method. Method invocation is supported only on core types in this language "
                          "mode."),
       .rule = "constrained-language"},
      {.id = "module",
       .script = Printing("Import-Module : The specified module 'ExchangeOnlineManagement' was not loaded because no "
                          "valid module file was found in any module directory."),
       .rule = "module-missing",
       .cause = "The step needs the PowerShell module ExchangeOnlineManagement, which is not installed for your user.",
       .fix = "Install it from a PowerShell window with Install-Module ExchangeOnlineManagement -Scope CurrentUser, "
              "then run the setup again."},
      // bash itself reports the missing command.
      {.id = "command",
       .script = "echo 'working'\nvelmo-no-such-command --version\n",
       .rule = "command-missing",
       .cause = "The step runs “velmo-no-such-command”, which is not installed on this computer or not on the "
                "wizard's PATH.",
       .fix = "Install “velmo-no-such-command” (a program, or the PowerShell module that provides it with "
              "Install-Module <module name> -Scope CurrentUser), then close the wizard and start it again so that its "
              "steps see the new PATH."},
      {.id = "tls",
       .script = Printing("curl: (60) SSL certificate problem: unable to get local issuer certificate"),
       .rule = "tls-certificate"},
      {.id = "proxy",
       .script = Printing("curl: (56) Received HTTP code 407 from proxy after CONNECT"),
       .rule = "proxy-auth"},
      {.id = "signin",
       .script = Printing("ERROR: AADSTS50076: Due to a configuration change made by your administrator, or because you "
                          "moved to a new location, you must use multi-factor authentication to access "
                          "'797f4846-ba00-4fd7-ba43-dac1f8f63013'. Trace ID: 0b5e Correlation ID: 9d1e"),
       .rule = "aadsts50076"},
  };
}

const run::DiagnosisRule& Rule(std::string_view id) {
  for (const auto& rule : run::DiagnosisRules()) {
    if (rule.id == id) return rule;
  }
  ADD_FAILURE() << "no row " << id;
  return run::DiagnosisRules().front();
}

TEST(DiagnosisBlackBoxTest, FailedScriptsCarryTheirNamedCauseInIncrementalReplies) {
  VELMO_SKIP_ON_WINDOWS("runs bash scripts; there is no bash under Wine (the unit table covers every row)");
  FakePlatform platform;
  json features = json::array();
  for (const auto& group : Groups()) {
    const std::string path = "/scripts/" + group.id + ".sh";
    platform.Reply("GET", path, 200, group.script, "text/plain");
    features.push_back({{"id", group.id},
                        {"name", group.id},
                        {"steps",
                         {{{"id", "s1"},
                           {"label", "Fails"},
                           {"kind", "bash"},
                           {"scriptUrl", platform.Origin() + path},
                           {"scriptSha256", steps::Sha256Hex(group.script)}}}}});
  }
  // A failure the table does not know gets no diagnosis.
  const std::string plainFailure = "echo 'working'\nexit 3\n";
  platform.Reply("GET", "/scripts/plain.sh", 200, plainFailure, "text/plain");
  features.push_back({{"id", "plain"},
                      {"name", "plain"},
                      {"steps",
                       {{{"id", "s1"},
                         {"label", "Fails"},
                         {"kind", "bash"},
                         {"scriptUrl", platform.Origin() + "/scripts/plain.sh"},
                         {"scriptSha256", steps::Sha256Hex(plainFailure)}}}}});
  platform.Reply("GET", "/api/setup/catalog", 200, json{{"features", features}}.dump());
  platform.Reply("POST", "/api/setup/run-log", 200, "{}");

  ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  ASSERT_GT(wizard->Port(), 0) << wizard->Stderr();
  auto http = wizard->Http();
  ASSERT_TRUE(ConnectWizard(*http, platform.Base(), "key-1"));

  const auto runOf = [&](const std::string& feature) {
    auto res = http->Post("/local/run", json{{"featureId", feature}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << feature;
    const std::string id = res && res->status == 200 ? json::parse(res->body).value("runId", "") : "";
    const std::string plain = WaitForRunEnd(*http, id);
    auto since = http->Get("/local/run/status?id=" + id + "&since=0");
    EXPECT_TRUE(since && since->status == 200) << feature;
    return std::pair{json::parse(plain.empty() ? "{}" : plain), json::parse(since ? since->body : "{}")};
  };

  for (const auto& group : Groups()) {
    const auto [plain, since] = runOf(group.id);
    ASSERT_EQ(since.value("status", ""), "failed") << group.id << ": " << since.dump();
    const json& step = since["steps"][0];
    ASSERT_TRUE(step.contains("diagnosis")) << group.id << ": " << step.dump();
    const run::DiagnosisRule& rule = Rule(group.rule);
    EXPECT_EQ(step["diagnosis"],
              (json{{"cause", group.cause.empty() ? std::string(rule.cause) : group.cause},
                    {"fix", group.fix.empty() ? std::string(rule.fix) : group.fix}}))
        << group.id;
    EXPECT_FALSE(plain["steps"][0].contains("diagnosis")) << group.id << ": the plain reply stays as it was";
  }
  const auto [plain, since] = runOf("plain");
  EXPECT_EQ(since["steps"][0].value("error", ""), "exit status 3");
  EXPECT_FALSE(since["steps"][0].contains("diagnosis")) << since.dump();
}

}  // namespace
}  // namespace velmo::testing
