// Script steps through the real program's endpoints: the script downloaded
// from the fake platform, checked, written into the run's own directory of the
// scratch directory and run, its output and results in the status reply.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "steps/ps_wrapper.h"
#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBashScript =
    "printf '[%s]\\n' \"$@\"\n"
    "echo \"##VELMO-RESULT##appId=app-$1\"\n";
// Reports its arguments, how many command lines of this machine's processes
// list the second one (read from a file, so that grep's own does not), and
// what lies beside it while it runs.
constexpr const char* kSecretScript =
    "printf '[%s]\\n' \"$0\" \"$@\"\n"
    "echo \"count=$#\"\n"
    "echo \"listed=$(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n' | grep -cFf <(printf '%s\\n' \"$2\"))\"\n"
    "echo \"beside=$(ls -A \"${0%/*}\")\"\n";
constexpr const char* kPowerShellScript = "param($tenant)\nWrite-Output $tenant\n";
// Stands in for PowerShell: reports how it was called, how much its standard
// input held (read to its end) and the wrapper it got (the argument after
// -File).
constexpr const char* kFakePwsh =
    "#!/bin/bash\n"
    "echo \"program=${0##*/}\"\n"
    "printf 'arg=[%s]\\n' \"$@\"\n"
    "echo \"stdin=$(wc -c | tr -d ' ') bytes\"\n"
    "while [ $# -gt 0 ] && [ \"$1\" != -File ]; do shift; done\n"
    "cat \"$2\"\n";

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(bin_.Path(), "ps"), 0755));
    ASSERT_TRUE(InstallPwshStandIn(platform::JoinPath(bin_.Path(), "ps"), kFakePwsh));
    platform_.Reply("GET", "/scripts/s1.sh", 200, kBashScript, "text/plain");
    platform_.Reply("GET", "/scripts/s2.ps1", 200, kPowerShellScript, "text/plain");
    platform_.Reply("GET", "/scripts/s4.sh", 200, kSecretScript, "text/plain");
    const auto step = [&](const std::string& id, const std::string& kind, const std::string& script,
                          const std::string& sha) {
      return json{{"id", id},
                  {"label", "Step " + id},
                  {"kind", kind},
                  {"scriptUrl", platform_.Origin() + "/scripts/" + script},
                  {"scriptSha256", sha}};
    };
    const std::string bashSha = steps::Sha256Hex(kBashScript);
    json bash = step("s1", "bash", "s1.sh", bashSha);
    bash["argsTemplate"] = {"{{tenantId}}", "{{who}}", ""};
    json ps = step("s2", "powershell", "s2.ps1", steps::Sha256Hex(kPowerShellScript));
    ps["argsTemplate"] = {"{{tenantId}}"};
    ps["requiresLogin"] = "az";
    json secret = step("s4", "bash", "s4.sh", steps::Sha256Hex(kSecretScript));
    secret["argsTemplate"] = {"{{who}}", "{{secret}}", "", "-e", "two\nlines", " $HOME * "};
    const json catalog = {
        {"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}},
        {"features",
         {{{"id", "bash"}, {"name", "Bash"}, {"writesBack", {"appId"}}, {"steps", {bash}}},
          {{"id", "ps"}, {"name", "PowerShell"}, {"steps", {ps}}},
          {{"id", "secret"}, {"name", "Secret arguments"}, {"steps", {secret}}},
          {{"id", "bad"}, {"name", "Bad digest"}, {"steps", {step("s3", "bash", "s1.sh", "sha256:" + bashSha)}}},
          {{"id", "sep"}, {"name", "Bad id"}, {"steps", {step("..\\x", "bash", "s1.sh", bashSha)}}}}}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{\"ok\":true}");

    // Without the system's proxy and certificate bundle, which Windows would
    // add to what lies beside the script (tests/windows test them).
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path(),
                                    .env = {{"PATH", PathWithFirst(platform::JoinPath(bin_.Path(), "ps"))},
                                            {"VELMO_SETUP_SYSTEM_NETWORK", "0"}}});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  std::string StartRun(const json& body) {
    auto res = http_->Post("/local/run", body.dump(), "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).at("runId").get<std::string>();
  }

  json WaitDone(const std::string& id) {
    const std::string body = WaitForRunEnd(*http_, id);
    return body.empty() ? json::object() : json::parse(body);
  }

  // The wizard's scratch directory: the one velmo-setup-* in its TMPDIR.
  std::string Scratch() const {
    auto entries = platform::ListDir(tmp_.Path());
    if (entries) {
      for (const auto& e : *entries) {
        if (e.name.starts_with("velmo-setup-")) return platform::JoinPath(tmp_.Path(), e.name);
      }
    }
    return "";
  }

  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    if (auto entries = platform::ListDir(dir)) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  ScopedTempDir bin_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(ScriptRunTest, BashStepsOfTwoRunsEachUseTheirOwnDirectory) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine (the PowerShell test covers the run directory)");
  const std::string first = StartRun({{"featureId", "bash"}, {"variables", {{"who", "O'Brien & co"}}}});
  const std::string second = StartRun({{"featureId", "bash"}, {"variables", {{"who", "second"}}}});
  ASSERT_EQ(first, "run-1");
  ASSERT_EQ(second, "run-2");
  const json one = WaitDone(first);
  const json two = WaitDone(second);
  EXPECT_EQ(one["status"], "success") << one.dump();
  EXPECT_EQ(one["results"], (json{{"appId", "app-tenant-1"}}));
  EXPECT_EQ(one["steps"][0]["output"],
            "[script SHA256 verified]\n[tenant-1]\n[O'Brien & co]\n[]\n##VELMO-RESULT##appId=app-tenant-1\n"
            "[configuration written back to VELMO]\n");
  EXPECT_EQ(two["steps"][0]["output"],
            "[script SHA256 verified]\n[tenant-1]\n[second]\n[]\n##VELMO-RESULT##appId=app-tenant-1\n"
            "[configuration written back to VELMO]\n");

  const std::string scratch = Scratch();
  ASSERT_FALSE(scratch.empty());
  EXPECT_EQ(Names(platform::JoinPath(scratch, "run-1")), std::vector<std::string>{"s1.sh"});
  EXPECT_EQ(Names(platform::JoinPath(scratch, "run-2")), std::vector<std::string>{"s1.sh"});
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/apply-result", 2, 10s));
  EXPECT_EQ(platform_.RequestsTo("/api/setup/apply-result")[0].body,
            R"({"featureId":"bash","results":{"appId":"app-tenant-1"}})");
  // The script was fetched without the platform's credentials.
  for (const auto& r : platform_.RequestsTo("/scripts/s1.sh")) {
    EXPECT_FALSE(r.HasHeader("X-Api-Key"));
    EXPECT_FALSE(r.HasHeader("X-Organization-Id"));
  }
}

TEST_F(ScriptRunTest, PowerShellStepRunsTheWrapper) {
  const json status = WaitDone(StartRun({{"featureId", "ps"}}));
  EXPECT_EQ(status["status"], "success") << status.dump();
  const std::string dir = platform::JoinPath(Scratch(), "run-1");
  EXPECT_EQ(status["steps"][0]["output"],
            "[script SHA256 verified]\nprogram=pwsh\narg=[-NoProfile]\narg=[-NonInteractive]\n"
            "arg=[-ExecutionPolicy]\narg=[Bypass]\narg=[-File]\narg=[" +
                platform::JoinPath(dir, "s2-wrapper.ps1") + "]\nstdin=0 bytes\n" +
                steps::BuildPowerShellWrapper(platform::JoinPath(dir, "s2.ps1"), {"tenant-1"}, "az"));
  // The wrapper, which holds the arguments, is gone once the step is over.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"s2.ps1"});
}

TEST_F(ScriptRunTest, BashArgumentsReachTheScriptButNoCommandLine) {
  VELMO_SKIP_ON_WINDOWS("runs a bash script; there is no bash under Wine");
  if (!std::filesystem::exists("/proc/self/cmdline")) GTEST_SKIP() << "no /proc on this system";
  const std::string secret = "SECRET-VALUE-7731";
  const json status = WaitDone(StartRun({{"featureId", "secret"}, {"variables", {{"who", "val;$(id)"}, {"secret", secret}}}}));
  EXPECT_EQ(status["status"], "success") << status.dump();
  const std::string dir = platform::JoinPath(Scratch(), "run-1");
  EXPECT_EQ(status["steps"][0]["output"],
            "[script SHA256 verified]\n[" + platform::JoinPath(dir, "s4.sh") + "]\n[val;$(id)]\n[" + secret +
                "]\n[]\n[-e]\n[two\nlines]\n[ $HOME * ]\ncount=6\nlisted=0\nbeside=s4.sh\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"s4.sh"});
}

TEST_F(ScriptRunTest, WrapperIsRemovedWhenNoPowerShellStarts) {
  VELMO_SKIP_ON_WINDOWS("Windows always has powershell.exe in System32 (Wine its stub), so a PowerShell always starts");
  ASSERT_TRUE(platform::RemoveFile(platform::JoinPath(bin_.Path(), "ps/pwsh")));
  for (const char* installed : {"/usr/bin/pwsh", "/usr/bin/powershell", "/bin/pwsh", "/bin/powershell"}) {
    if (std::filesystem::exists(installed)) GTEST_SKIP() << installed << " is installed on this machine";
  }
  const json status = WaitDone(StartRun({{"featureId", "ps"}}));
  EXPECT_EQ(status["status"], "failed") << status.dump();
  EXPECT_EQ(status["steps"][0]["error"], "exec: \"powershell\": executable file not found in $PATH");
  EXPECT_EQ(Names(platform::JoinPath(Scratch(), "run-1")), std::vector<std::string>{"s2.ps1"});
}

TEST_F(ScriptRunTest, RefusedScriptsFailTheRunWithoutWritingFiles) {
  const json bad = WaitDone(StartRun({{"featureId", "bad"}}));
  const std::string sha = steps::Sha256Hex(kBashScript);
  const std::string integrity = "integrity check failed: expected sha256:" + sha + ", got " + sha;
  EXPECT_EQ(bad["status"], "failed");
  EXPECT_EQ(bad["steps"][0]["error"], integrity);
  EXPECT_EQ(bad["steps"][0]["output"], "ERROR: " + integrity + "\n");

  const json sep = WaitDone(StartRun({{"featureId", "sep"}}));
  const std::string refused =
      "step id \"..\\x\" holds a path separator; script files must lie directly in the scratch directory";
  EXPECT_EQ(sep["status"], "failed");
  EXPECT_EQ(sep["steps"][0]["error"], refused);
  EXPECT_EQ(sep["steps"][0]["output"], "[script SHA256 verified]\nERROR: " + refused + "\n");
  // Nothing but the owner's mark, which every scratch directory holds.
  EXPECT_EQ(Names(Scratch()), std::vector<std::string>{".velmo-owner"});
}

}  // namespace
}  // namespace velmo::testing
