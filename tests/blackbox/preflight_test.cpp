// POST /local/check through the real program: a table of features whose check
// must show a status for a check, on machines made of stand-in programs, the
// plan with its secrets masked, and nothing sent to the platform's API routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/pwsh_probe_answer.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The same text is served at /scripts/s.sh and hashed into the catalog, so body and digest change
// together. It is 11 bytes long, counting the newline, and the row "a script that matches" expects
// "11 bytes" in the detail, so a text of another length needs that row changed too.
constexpr const char* kScript = "echo hello\n";
// The plan test searches the whole reply for this text, so it must not turn up there for another
// reason, such as a label or a path.
constexpr const char* kPassword = "Pa55-word-xyz";

// PowerShell 7 with what the sign-ins need, and Windows PowerShell 5.1 on a
// locked-down machine: AllSigned by group policy, ConstrainedLanguage, no
// modules.
// (What each answers to the wizard's probe.)
constexpr const char* kPwsh7 =
    "version=7.4.1\nlanguage=FullLanguage\n"
    "policy=MachinePolicy=Undefined\npolicy=UserPolicy=Undefined\npolicy=Process=Bypass\n"
    "module=Microsoft.Graph.Authentication=2.15.0\nmodule=ExchangeOnlineManagement=3.4.0\n";
// Lines end in \r\n here and in \n above, so both line endings get parsed. The lack of a module
// line is what makes signin:exo fail with "is not installed", and MachinePolicy must decide the
// policy check although Process says Bypass.
constexpr const char* kPwsh51Locked =
    "version=5.1.19041.4046\r\nlanguage=ConstrainedLanguage\r\n"
    "policy=MachinePolicy=AllSigned\r\npolicy=UserPolicy=Undefined\r\npolicy=Process=Bypass\r\n";

// SetUp gives the fake platform a catalog in which each feature provokes certain checks. Check
// then runs one feature on a machine described by its arguments and returns the parsed reply, from
// which Find picks a single check.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reply("GET", "/scripts/s.sh", 200, kScript, "text/plain");
    // The id placeholder is neither a variable nor a context value: in the feature "mixed" it has
    // to come from the step a1, which runs earlier. That is why the check speaks of an earlier
    // step and the plan shows "<pending: id>".
    const json script = {{"id", "s1"},
                         {"label", "Script"},
                         {"kind", "bash"},
                         {"scriptUrl", platform_.Origin() + "/scripts/s.sh"},
                         {"scriptSha256", steps::Sha256Hex(kScript)},
                         {"argsTemplate", {"{{id}}", "{{pw}}"}}};
    // A copy that differs only in its digest. 64 hex digits is the right length for SHA-256, so
    // the failure comes from comparing digests and not from a malformed one.
    json wrongDigest = script;
    wrongDigest["scriptSha256"] = std::string(64, 'a');
    // The body mixes a context value with a secret: organizationId is org-1, so the plan shows the
    // name as "n-org-1", while pw must show as "***".
    const json create = {{"id", "a1"},
                         {"label", "Create"},
                         {"kind", "api"},
                         {"apiRoute", "apps"},
                         {"apiBodyTemplate", {{"name", "n-{{organizationId}}"}, {"pw", "{{pw}}"}}}};
    const json confirm = {{"id", "m1"}, {"label", "Confirm"}, {"kind", "manual"}, {"manualInstructions", "Check the portal."}};
    // This template is endless only through the value the test supplies. With loop set to
    // "{{loop}}", filling in "<{{loop}}>" gives "<{{loop}}>" again.
    const json looping = {{"id", "l1"}, {"label", "Looping"}, {"kind", "api"}, {"apiRoute", "x"},
                          {"apiBodyTemplate", {{"v", "<{{loop}}>"}}}};
    // No variable is called nowhere, and this is the only step of its feature, so no earlier step
    // can supply it either. The expected status is therefore "warn", where the id of s1 gets "ok".
    const json needs = {{"id", "f1"}, {"label", "Needs"}, {"kind", "api"}, {"apiRoute", "x"},
                        {"apiBodyTemplate", {{"v", "{{nowhere}}"}}}};
    // The exo sign-in is what brings the PowerShell, policy, language and module checks into the
    // reply. The script is the one s1 uses, with its true digest.
    const json mail = {{"id", "p1"},
                       {"label", "Mail"},
                       {"kind", "powershell"},
                       {"requiresLogin", "exo"},
                       {"scriptUrl", platform_.Origin() + "/scripts/s.sh"},
                       {"scriptSha256", steps::Sha256Hex(kScript)}};
    json features = json::array();
    // The order create, script, confirm matters: it puts a1 before the step that needs its id, and
    // the plan test expects checks and plan entries in this order.
    features.push_back({{"id", "mixed"},
                        {"name", "Mixed"},
                        {"writesBack", {"id", "x"}},
                        {"variables", json::array({{{"key", "pw"}, {"label", "Password"}, {"type", "password"}}})},
                        {"steps", json::array({create, script, confirm})}});
    // json::array keeps a list of one step an array, whatever the braces alone would be taken for.
    features.push_back({{"id", "digest"}, {"name", "Digest"}, {"steps", json::array({wrongDigest})}});
    features.push_back({{"id", "loop"},
                        {"name", "Loop"},
                        {"variables", json::array({{{"key", "loop"}, {"label", "Loop"}}})},
                        {"steps", json::array({looping})}});
    features.push_back({{"id", "first"}, {"name", "First"}, {"steps", json::array({needs})}});
    features.push_back({{"id", "exo"}, {"name", "Exchange"}, {"steps", json::array({mail})}});
    const json catalog = {{"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}}, {"features", features}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
  }

  // A wizard whose PATH holds first a PowerShell stand-in answering the probe
  // with the given lines (if any), then the system's programs unless noBash.
  json Check(const std::string& feature, const json& variables, const char* pwsh, bool noBash) {
    // Declared before the wizard and so destroyed after it: the directory outlives the process
    // whose PATH names it.
    ScopedTempDir bin;
    if (pwsh != nullptr) {
      EXPECT_TRUE(InstallPwshProbeAnswer(bin.Path(), std::string(pwsh)));
    }
    const std::string path = noBash ? bin.Path() : PathWithFirst(bin.Path());
    // PATH is fixed when the process starts, so each call needs a wizard of its own.
    auto wizard = WizardProcess::Start({.tmpDir = tmp_.Path(), .env = {{"PATH", path}}});
    EXPECT_GT(wizard->Port(), 0) << wizard->Stderr();
    // EXPECT_GT does not leave the function, so this return keeps the calls below from using a
    // wizard without a port.
    if (wizard->Port() == 0) return json();
    auto http = wizard->Http();
    EXPECT_TRUE(ConnectWizard(*http, platform_.Base(), "key-1"));
    auto res = http->Post("/local/check", json::object({{"featureId", feature}, {"variables", variables}}).dump(),
                          "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res && res->status == 200 ? json::parse(res->body) : json();
  }

  // Returns the first check with this id, or null if there is none. Null is not an object, which
  // lets the caller tell a missing check from one with the wrong status.
  static json Find(const json& reply, const std::string& id) {
    for (const auto& c : reply.value("checks", json::array())) {
      if (c.at("id") == id) return c;
    }
    return json();
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
};

TEST_F(PreflightTest, EachCheckShowsWhatTheMachineLacks) {
  const json pw = json::object({{"pw", kPassword}});
  // A row names the feature, the machine (pwsh and noBash) and the one check to look at. The
  // detail need only contain the given part, but fixCommand is compared whole, so "" means that no
  // command may be offered.
  const struct {
    std::string name;
    std::string feature;
    const char* pwsh;
    bool noBash;
    std::string check;
    std::string status;
    std::string detail;  // a part of it
    std::string fixCommand;
    bool posixOnly = false;  // needs bash, or no PowerShell at all (Wine has a stub)
  } cases[] = {
      {"a script that matches", "mixed", nullptr, false, "script:s1", "ok", "11 bytes, SHA-256 matches", ""},
      {"an earlier step's result", "mixed", nullptr, false, "template:s1", "ok",
       "filled in during the run from an earlier step: id", ""},
      {"bash and its version", "mixed", nullptr, false, "program:bash", "ok", "bash ", "", true},
      {"room for the scripts", "mixed", nullptr, false, "disk", "ok", "MiB free in ", ""},
      {"the platform", "mixed", nullptr, false, "platform", "ok", "answers with the connected key", ""},
      {"a digest that does not match", "digest", nullptr, false, "script:s1", "fail",
       "does not match the published aaaa", ""},
      {"no bash", "mixed", nullptr, true, "program:bash", "fail", "bash", "", true},
      {"a template that never ends", "loop", nullptr, false, "template:l1", "fail", "template never finishes", ""},
      {"a value nothing supplies", "first", nullptr, false, "template:f1", "warn", "no value for nowhere", ""},
      {"PowerShell 7", "exo", kPwsh7, false, "program:powershell", "ok", "7.4.1", ""},
      {"the module present", "exo", kPwsh7, false, "signin:exo", "ok", "ExchangeOnlineManagement 3.4.0", ""},
      {"policy by group policy", "exo", kPwsh51Locked, false, "policy:powershell", "fail",
       "MachinePolicy is AllSigned", ""},
      {"constrained language", "exo", kPwsh51Locked, false, "language:powershell", "fail", "ConstrainedLanguage", ""},
      {"the module missing", "exo", kPwsh51Locked, false, "signin:exo", "fail", "is not installed",
       "Install-Module ExchangeOnlineManagement -Scope CurrentUser"},
      {"no PowerShell", "exo", nullptr, false, "program:powershell", "fail", "powershell",
       "winget install --exact --id Microsoft.PowerShell --scope user", true},
  };
  for (const auto& c : cases) {
    if (kOnWindows && c.posixOnly) continue;
    // Only the feature "loop" gets the value that refers to itself. The other rows all pass pw,
    // even where the feature declares no such variable.
    const json check = Find(Check(c.feature, c.feature == "loop" ? json::object({{"loop", "{{loop}}"}}) : pw, c.pwsh, c.noBash),
                            c.check);
    // This must be an ASSERT, because at() below throws on a null value.
    ASSERT_TRUE(check.is_object()) << c.name;
    EXPECT_EQ(check.at("status"), c.status) << c.name << ": " << check;
    EXPECT_NE(check.at("detail").get<std::string>().find(c.detail), std::string::npos) << c.name << ": " << check;
    EXPECT_EQ(check.at("fixCommand"), c.fixCommand) << c.name;
    // This covers "warn" as well as "fail": each needs advice in words, even in rows where no
    // command is expected.
    if (c.status != "ok") {
      EXPECT_NE(check.at("fix"), "") << c.name;
    }
  }
}

TEST_F(PreflightTest, ThePlanMasksSecretsAndNothingReachesTheApiRoutes) {
  const json reply = Check("mixed", json::object({{"pw", kPassword}}), nullptr, false);
  // The search covers the whole reply, so a password in a check's detail fails the test as much as
  // one in the plan.
  EXPECT_EQ(reply.dump().find(kPassword), std::string::npos) << reply;
  // The checks in step order, the machine's after.
  std::vector<std::string> ids;
  for (const auto& c : reply.at("checks")) ids.push_back(c.at("id"));
  // The step a1 has no script and so brings only its template check, and the manual step m1 brings
  // none. The comparison is exact, so a new kind of check for this feature has to be added here.
  EXPECT_EQ(ids, (std::vector<std::string>{"template:a1", "template:s1", "script:s1", "program:bash", "disk",
                                           "platform"}));
  const json& plan = reply.at("plan");
  // Three steps and the closing write-back entry.
  ASSERT_EQ(plan.size(), 4u);
  // Comparing the whole object also catches an extra field, which looking up single fields would
  // miss.
  EXPECT_EQ(plan[0], (json{{"step", "a1"}, {"label", "Create"}, {"kind", "api"}, {"method", "POST"},
                           {"path", "/api/apps"}, {"body", {{"name", "n-org-1"}, {"pw", "***"}}}}));
  // The order follows argsTemplate: first the id that is not known yet, then the masked password.
  EXPECT_EQ(plan[1].at("arguments"), (json{"<pending: id>", "***"}));
  EXPECT_EQ(plan[1].at("program"), "bash");
  EXPECT_EQ(plan[1].at("sha256"), steps::Sha256Hex(kScript));
  EXPECT_EQ(plan[2].at("text"), "Check the portal.");
  EXPECT_EQ(plan[3], (json{{"kind", "write-back"}, {"keys", {"id", "x"}}}));
  // The list of what is allowed is closed: reading the catalog and fetching the script. A POST to
  // /api/apps, a step report or a write-back would each fail here.
  for (const auto& r : platform_.Requests()) {
    EXPECT_TRUE(r.method == "GET" && (r.path == "/api/setup/catalog" || r.path == "/scripts/s.sh"))
        << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace velmo::testing
