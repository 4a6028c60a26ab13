#include "run/diagnosis.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "run/status.h"

namespace velmo::run {
namespace {

using Lines = std::vector<std::string>;

const DiagnosisRule& Rule(std::string_view id) {
  for (const auto& rule : DiagnosisRules()) {
    if (rule.id == id) return rule;
  }
  ADD_FAILURE() << "no row " << id;
  return DiagnosisRules().front();
}

constexpr std::string_view kPolicyFix =
    "Ask your administrator to set the Group Policy “Turn on Script Execution” (Administrative Templates > Windows "
    "Components > Windows PowerShell) to “Allow local scripts and remote signed scripts” for this computer or user: it "
    "overrides the -ExecutionPolicy Bypass the wizard starts PowerShell with.";
constexpr std::string_view kRestart = ", then close the wizard and start it again so that its steps see the new PATH.";

// A fixture of a failed step: the last lines of its output and its error.
// `cause` and `fix` are what the diagnosis must say; left empty, they are the
// row's own texts (rows that name nothing).
struct Case {
  std::string what;
  Lines lines;
  std::string error;
  std::string_view rule;
  std::string cause = {};
  std::string fix = {};
};

std::vector<Case> Cases() {
  const std::string aadsts = "ERROR: ";
  const std::string trace = " Trace ID: 3b1e6c55-5e0a-4a54-9c7c-2f4a1e0f7d00 Correlation ID: 9d1e Timestamp: 2026-03-02 10:11:12Z";
  const std::string prompt =
      "To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code K7QX2M9P to "
      "authenticate.";
  return {
      // Execution policy.
      {.what = "unsigned wrapper under AllSigned",
       .lines = {"& : File C:\\Users\\ops\\AppData\\Local\\Temp\\velmo-setup-1\\run-1\\s2-wrapper.ps1 cannot be loaded. The",
                 "file C:\\Users\\ops\\AppData\\Local\\Temp\\velmo-setup-1\\run-1\\s2-wrapper.ps1 is not digitally signed. You",
                 "cannot run this script on the current system. For more information about running scripts and setting",
                 "execution policy, see about_Execution_Policies at https:/go.microsoft.com/fwlink/?LinkID=135170.",
                 "    + CategoryInfo          : SecurityError: (:) [], PSSecurityException",
                 "    + FullyQualifiedErrorId : UnauthorizedAccess"},
       .error = "exit status 1",
       .rule = "execution-policy-not-signed",
       .cause = "PowerShell refused to run the step's script: it is not digitally signed, and the execution policy "
                "allows only signed scripts.",
       .fix = "The wizard's PowerShell steps are not signed. " + std::string(kPolicyFix)},
      {.what = "unsigned, with the scopes listed",
       .lines = {"        Scope ExecutionPolicy", "        ----- ---------------", "MachinePolicy       AllSigned",
                 "   UserPolicy       Undefined", "      Process          Bypass", "  CurrentUser       Undefined",
                 " LocalMachine    RemoteSigned",
                 "File C:\\T\\p.ps1 cannot be loaded. The file C:\\T\\p.ps1 is not digitally signed. You cannot run this "
                 "script on the current system."},
       .rule = "execution-policy-not-signed",
       .cause = "PowerShell refused to run the step's script: it is not digitally signed, and the execution policy "
                "allows only signed scripts (set by Group Policy for this computer, scope MachinePolicy).",
       .fix = "The wizard's PowerShell steps are not signed. " + std::string(kPolicyFix)},
      {.what = "scripts disabled",
       .lines = {".\\install.ps1 : File C:\\Users\\ops\\install.ps1 cannot be loaded",
                 "because running scripts is disabled on this system. For more information, see about_Execution_Policies at",
                 "http://go.microsoft.com/fwlink/?LinkID=135170.", "At line:1 char:1",
                 "    + CategoryInfo          : SecurityError: (:) [], PSSecurityException",
                 "    + FullyQualifiedErrorId : UnauthorizedAccess"},
       .rule = "execution-policy-disabled",
       .cause = "PowerShell refused to run the step's script: running scripts is disabled by the execution policy.",
       .fix = std::string(kPolicyFix)},
      {.what = "scripts disabled, the message broken inside a word, the user's Group Policy listed",
       .lines = {"MachinePolicy       Undefined", "   UserPolicy      Restricted", "      Process          Bypass",
                 "File C:\\T\\test.ps1 cannot be loaded because the execution of scripts is disab",
                 "led on this system. Please see \"get-help about_signing\" for more details."},
       .rule = "execution-policy-disabled",
       .cause = "PowerShell refused to run the step's script: running scripts is disabled by the execution policy (set "
                "by Group Policy for your user, scope UserPolicy).",
       .fix = std::string(kPolicyFix)},
      {.what = "refused in another language, the scope mentioned",
       .lines = {"Richtlinie: MachinePolicy",
                 "Die Datei \"C:\\T\\p.ps1\" kann nicht geladen werden, da die Ausführung von Skripts auf diesem System "
                 "deaktiviert ist.",
                 "    + CategoryInfo          : Sicherheitsfehler: (:) [], PSSecurityException",
                 "    + FullyQualifiedErrorId : UnauthorizedAccess"},
       .rule = "execution-policy",
       .cause = "PowerShell's execution policy refused to run the step's script (set by Group Policy for this computer, "
                "scope MachinePolicy).",
       .fix = std::string(kPolicyFix)},

      // Constrained Language mode.
      {.what = "a method call refused",
       .lines = {"Cannot invoke method. Method invocation is supported only on core types in this language mode.",
                 "At C:\\T\\p.ps1:3 char:1", "    + CategoryInfo          : InvalidOperation: (:) [], RuntimeException",
                 "    + FullyQualifiedErrorId : MethodInvocationNotSupportedInConstrainedLanguage"},
       .rule = "constrained-language"},
      {.what = "a type refused, in another language",
       .lines = {"    + FullyQualifiedErrorId : CannotCreateTypeConstrainedLanguage"},
       .rule = "constrained-language"},

      // Modules.
      {.what = "Import-Module",
       .lines = {"Import-Module : The specified module 'ExchangeOnlineManagement' was not loaded because no valid module "
                 "file was found in any module directory."},
       .rule = "module-missing",
       .cause = "The step needs the PowerShell module ExchangeOnlineManagement, which is not installed for your user.",
       .fix = "Install it from a PowerShell window with Install-Module ExchangeOnlineManagement -Scope CurrentUser, then "
              "run the setup again."},
      {.what = "#Requires -Modules",
       .lines = {"The script 'p1.ps1' cannot be run because the following modules that are specified by the "
                 "\"#requires\" statements of the script are missing: Microsoft.Graph.Authentication, Az.Accounts."},
       .rule = "module-missing",
       .cause = "The step needs the PowerShell module Microsoft.Graph.Authentication, Az.Accounts, which is not "
                "installed for your user.",
       .fix = "Install it from a PowerShell window with Install-Module Microsoft.Graph.Authentication, Az.Accounts "
              "-Scope CurrentUser, then run the setup again."},
      {.what = "a module given by its path",
       .lines = {"Import-Module : The specified module 'C:\\Tools\\Custom.psd1' was not loaded because no valid module "
                 "file was found in any module directory."},
       .rule = "module-missing-unnamed"},
      {.what = "a module missing, in another language",
       .lines = {"    + FullyQualifiedErrorId : Modules_ModuleNotFound,Microsoft.PowerShell.Commands.ImportModuleCommand"},
       .rule = "module-missing-unnamed"},

      // Commands.
      {.what = "a Graph cmdlet",
       .lines = {"Connect-MgGraph : The term 'Connect-MgGraph' is not recognized as the name of a cmdlet, function, "
                 "script file, or operable program. Check the spelling of the name, or if a path was included, verify "
                 "that the path is correct and try again.",
                 "    + CategoryInfo          : ObjectNotFound: (Connect-MgGraph:String) [], CommandNotFoundException"},
       .rule = "command-missing",
       .cause = "The step runs “Connect-MgGraph”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install the Microsoft Graph PowerShell module from a PowerShell window with Install-Module "
              "Microsoft.Graph -Scope CurrentUser, then run the setup again."},
      {.what = "an Exchange Online cmdlet, in another language",
       .lines = {"Die Benennung \"Connect-ExchangeOnline\" wurde nicht als Name eines Cmdlet erkannt.",
                 "    + CategoryInfo          : ObjectNotFound: (Connect-ExchangeOnline:String) [], "
                 "CommandNotFoundException"},
       .rule = "command-missing",
       .cause = "The step runs “Connect-ExchangeOnline”, which is not installed on this computer or not on the "
                "wizard's PATH.",
       .fix = "Install the Exchange Online PowerShell module from a PowerShell window with Install-Module "
              "ExchangeOnlineManagement -Scope CurrentUser, then run the setup again."},
      {.what = "an Az cmdlet",
       .lines = {"Connect-AzAccount: The term 'Connect-AzAccount' is not recognized as a name of a cmdlet, function, "
                 "script file, or executable program."},
       .rule = "command-missing",
       .cause = "The step runs “Connect-AzAccount”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install the Azure PowerShell module from a PowerShell window with Install-Module Az -Scope CurrentUser, "
              "then run the setup again."},
      {.what = "the Azure CLI from PowerShell",
       .lines = {"az: The term 'az' is not recognized as a name of a cmdlet, function, script file, or executable "
                 "program."},
       .rule = "command-missing",
       .cause = "The step runs “az”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install the Azure CLI (winget install --exact --id Microsoft.AzureCLI, or see "
              "https://learn.microsoft.com/cli/azure/install-azure-cli-windows)" +
              std::string(kRestart)},
      {.what = "the Azure CLI from bash",
       .lines = {"/tmp/velmo-setup-x/run-1/s1.sh: line 4: az: command not found"},
       .error = "exit status 127",
       .rule = "command-missing",
       .cause = "The step runs “az”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install the Azure CLI (winget install --exact --id Microsoft.AzureCLI, or see "
              "https://learn.microsoft.com/cli/azure/install-azure-cli-windows)" +
              std::string(kRestart)},
      {.what = "no PowerShell for the wizard to start",
       .error = "exec: \"powershell\": executable file not found in %PATH%",
       .rule = "command-missing",
       .cause = "The step runs “powershell”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install PowerShell (winget install --id Microsoft.PowerShell --source winget)" + std::string(kRestart)},
      {.what = "cmd's words",
       .lines = {"'pwsh.exe' is not recognized as an internal or external command,", "operable program or batch file."},
       .rule = "command-missing",
       .cause = "The step runs “pwsh.exe”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install PowerShell (winget install --id Microsoft.PowerShell --source winget)" + std::string(kRestart)},
      {.what = "a command the table does not know",
       .lines = {"The term 'Get-Widget' is not recognized as the name of a cmdlet, function, script file, or operable "
                 "program."},
       .rule = "command-missing",
       .cause = "The step runs “Get-Widget”, which is not installed on this computer or not on the wizard's PATH.",
       .fix = "Install “Get-Widget” (a program, or the PowerShell module that provides it with Install-Module <module "
              "name> -Scope CurrentUser)" +
              std::string(kRestart)},
      {.what = "a command given by its path",
       .lines = {"The term '.\\helper.ps1' is not recognized as the name of a cmdlet, function, script file, or "
                 "operable program."},
       .rule = "command-missing-unnamed"},

      // TLS.
      {.what = "the Azure CLI behind an inspecting proxy",
       .lines = {"ERROR: HTTPSConnectionPool(host='login.microsoftonline.com', port=443): Max retries exceeded with url: "
                 "/organizations/v2.0/.well-known/openid-configuration (Caused by "
                 "SSLError(SSLCertVerificationError(1, '[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: "
                 "self signed certificate in certificate chain (_ssl.c:1006)')))",
                 "Certificate verification failed. This typically happens when using Azure CLI behind a proxy that "
                 "intercepts traffic with a self-signed certificate. Please add this certificate to the trusted CA "
                 "bundle."},
       .rule = "tls-certificate"},
      {.what = "Windows PowerShell's web cmdlets",
       .lines = {"Invoke-RestMethod : The underlying connection was closed: Could not establish trust relationship for "
                 "the SSL/TLS secure channel."},
       .rule = "tls-certificate"},
      {.what = "the wizard's own download",
       .error = "download https://cdn.example/s.ps1: SSL certificate problem: unable to get local issuer certificate",
       .rule = "tls-certificate"},
      {.what = "PowerShell 7, the certificate named after the channel",
       .lines = {"Invoke-RestMethod: The SSL connection could not be established, see inner exception.",
                 "The remote certificate is invalid because of errors in the certificate chain: UntrustedRoot"},
       .rule = "tls-certificate"},
      {.what = "a channel that cannot be set up",
       .lines = {"Invoke-WebRequest : The request was aborted: Could not create SSL/TLS secure channel."},
       .rule = "tls-channel"},

      // Proxy authentication.
      {.what = "Windows PowerShell behind a proxy",
       .lines = {"Invoke-WebRequest : The remote server returned an error: (407) Proxy Authentication Required."},
       .rule = "proxy-auth"},
      {.what = "curl behind a proxy",
       .lines = {"curl: (56) Received HTTP code 407 from proxy after CONNECT"},
       .rule = "proxy-auth"},
      {.what = "the wizard's own download behind a proxy", .error = "download https://cdn.example/s.sh: HTTP 407",
       .rule = "proxy-auth"},

      // Sign-ins.
      {.what = "device code blocked",
       .lines = {"== Ensuring Azure CLI login ==", prompt,
                 aadsts + "AADSTS53003: Access has been blocked by Conditional Access policies. The access policy does "
                          "not allow token issuance." + trace},
       .rule = "aadsts53003-device-code"},
      {.what = "conditional access",
       .lines = {"AADSTS53003: Access has been blocked by Conditional Access policies. The access policy does not allow "
                 "token issuance."},
       .rule = "aadsts53003"},
      {.what = "security policy",
       .lines = {aadsts + "AADSTS530032: The tenant admin has configured a security policy that blocks this request." +
                 trace},
       .rule = "aadsts530032"},
      {.what = "compliant device",
       .lines = {aadsts + "AADSTS53000: Device is not in required device state: compliant." + trace},
       .rule = "aadsts53000"},
      {.what = "domain-joined device",
       .lines = {aadsts + "AADSTS53001: Device is not in required device state: domain_joined." + trace},
       .rule = "aadsts53001"},
      {.what = "code expired (70019)",
       .lines = {prompt, aadsts + "AADSTS70019: Verification code expired." + trace},
       .rule = "aadsts70019"},
      {.what = "code expired (70020)",
       .lines = {prompt, "AADSTS70020: The provided value for the input parameter 'device_code' is not valid. This "
                         "device code has expired."},
       .rule = "aadsts70020"},
      {.what = "code expired, the protocol's word",
       .lines = {prompt, "Authentication failed: expired_token"},
       .rule = "expired-token"},
      {.what = "consent",
       .lines = {prompt, "AADSTS65001: The user or administrator has not consented to use the application with ID "
                         "'14d82eec-204b-4c2f-b7e8-296a70dab67e' named 'Microsoft Graph Command Line Tools'."},
       .rule = "aadsts65001"},
      {.what = "admin consent", .lines = {"AADSTS90094: The grant requires admin permission."}, .rule = "aadsts90094"},
      {.what = "consent declined", .lines = {"AADSTS65004: User declined to consent to access the app."},
       .rule = "aadsts65004"},
      {.what = "multifactor",
       .lines = {aadsts + "AADSTS50076: Due to a configuration change made by your administrator, or because you moved "
                          "to a new location, you must use multi-factor authentication to access "
                          "'797f4846-ba00-4fd7-ba43-dac1f8f63013'." + trace},
       .rule = "aadsts50076"},
      {.what = "multifactor registration",
       .lines = {"AADSTS50079: Due to a configuration change made by your administrator, or because you moved to a new "
                 "location, you must enroll in multi-factor authentication to access '00000003-0000-0000-c000-"
                 "000000000000'."},
       .rule = "aadsts50079"},
      {.what = "multifactor challenge failed", .lines = {"AADSTS50074: Strong Authentication is required."},
       .rule = "aadsts50074"},
      {.what = "user not found",
       .lines = {"AADSTS50034: The user account {EUII Hidden} does not exist in the "
                 "72f988bf-86f1-41af-91ab-2d7cd011db47 directory."},
       .rule = "aadsts50034"},
      {.what = "user of another tenant",
       .lines = {"AADSTS50020: User account 'ops@contoso.com' from identity provider 'live.com' does not exist in "
                 "tenant 'Fabrikam' and cannot access the application."},
       .rule = "aadsts50020"},
      {.what = "application not found",
       .lines = {"AADSTS700016: Application with identifier '04b07795-8ddb-461a-bbee-02f9e1bf7b46' was not found in "
                 "the directory 'Fabrikam'."},
       .rule = "aadsts700016"},
  };
}

TEST(DiagnosisTest, EachRowFindsItsFailure) {
  for (const auto& c : Cases()) {
    const auto got = Diagnose(c.error, c.lines);
    ASSERT_TRUE(got.has_value()) << c.what;
    const DiagnosisRule& rule = Rule(c.rule);
    EXPECT_EQ(got->rule, c.rule) << c.what;
    EXPECT_EQ(got->cause, c.cause.empty() ? std::string(rule.cause) : c.cause) << c.what;
    EXPECT_EQ(got->fix, c.fix.empty() ? std::string(rule.fix) : c.fix) << c.what;
    for (const std::string& text : {got->cause, got->fix}) {
      for (const char* placeholder : {"{name}", "{install}", "{scope}"}) {
        EXPECT_EQ(text.find(placeholder), std::string::npos) << c.what << ": " << text;
      }
    }
  }
}

TEST(DiagnosisTest, EveryRowHasAFixtureAndRowsWithNamesSayThem) {
  std::set<std::string_view> covered;
  for (const auto& c : Cases()) covered.insert(c.rule);
  std::set<std::string_view> ids;
  for (const auto& rule : DiagnosisRules()) {
    EXPECT_TRUE(ids.insert(rule.id).second) << "two rows named " << rule.id;
    EXPECT_TRUE(covered.contains(rule.id)) << "no fixture for " << rule.id;
    EXPECT_FALSE(rule.anyOf.empty()) << rule.id;
    // A row that fills in a name has a fixture that checks the words in full.
    if (rule.names != DiagnosisRule::Names::kNothing) {
      bool spelledOut = false;
      for (const auto& c : Cases()) spelledOut |= c.rule == rule.id && !c.cause.empty() && !c.fix.empty();
      EXPECT_TRUE(spelledOut) << rule.id;
    }
  }
}

TEST(DiagnosisTest, WhatIsNotAKnownFailureHasNoDiagnosis) {
  const Case cases[] = {
      {.what = "a plain failure", .lines = {"[script SHA256 verified]", "working", "ERROR: exit status 3"},
       .error = "exit status 3"},
      {.what = "another status", .error = "download https://cdn.example/s.sh: HTTP 404"},
      {.what = "a longer number", .lines = {"HTTP 4071 bytes"}, .error = "exit status 1"},
      {.what = "a code that only begins like a known one", .lines = {"AADSTS530037: something new"}},
      {.what = "a sign-in still waiting", .lines = {"AADSTS70016: Authorization is pending."}},
      {.what = "words that only look like a missing command", .lines = {"The value 'x' is not recognized as a date."}},
      {.what = "nothing at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(Diagnose(c.error, c.lines), std::nullopt) << c.what;
}

TEST(DiagnosisTest, TheFailureThatCameLastIsTheOneReported) {
  const std::string missing = "bash: line 2: az: command not found";
  const std::string mfa = "AADSTS50076: you must use multi-factor authentication to access 'x'.";
  EXPECT_EQ(Diagnose("exit status 1", {missing, "retrying with the module", mfa})->rule, "aadsts50076");
  EXPECT_EQ(Diagnose("exit status 1", {mfa, "signing in another way", missing})->rule, "command-missing");
  // The error counts as coming after the output.
  EXPECT_EQ(Diagnose("download https://x/s.sh: HTTP 407", {"certificate verify failed"})->rule, "proxy-auth");
  // A later line of the same error record (its category) does not change which
  // row of the family speaks.
  EXPECT_EQ(Diagnose("", {"File C:\\p.ps1 is not digitally signed.", "+ CategoryInfo : SecurityError: (:) [], "
                                                                      "PSSecurityException"})
                ->rule,
            "execution-policy-not-signed");
  // Case and line breaks do not matter; a code at the end of a line is whole.
  EXPECT_EQ(Diagnose("", {"RUNNING SCRIPTS IS DISABLED", "ON THIS SYSTEM"})->rule, "execution-policy-disabled");
  EXPECT_EQ(Diagnose("", {"ERROR: AADSTS53003", "123 more"})->rule, "aadsts53003");
}

// A step of a run, failed with the given output.
RunSnapshot::Step FailedStep(const Lines& lines, std::string error) {
  catalog::Feature feature;
  feature.steps = {catalog::Step{.id = "s1", .label = "One", .kind = "powershell"}};
  run::Run run("run-1", feature);
  run.StartStep(0);
  for (const auto& line : lines) run.AppendOutput(0, line);
  run.FinishStep(0, Fail(std::move(error)));
  return run.Snapshot().steps[0];
}

TEST(DiagnosisTest, OnlyAFailedStepIsDiagnosedFromItsLastLines) {
  const std::string signIn = "AADSTS50076: you must use multi-factor authentication.";
  RunSnapshot::Step step = FailedStep({"[script SHA256 verified]", signIn}, "exit status 1");
  ASSERT_TRUE(DiagnoseStep(step).has_value());
  EXPECT_EQ(DiagnoseStep(step)->rule, "aadsts50076");
  for (const StepStatus status : {StepStatus::kPending, StepStatus::kRunning, StepStatus::kSuccess, StepStatus::kSkipped}) {
    step.status = status;
    EXPECT_EQ(DiagnoseStep(step), std::nullopt) << StatusName(status);
  }
  // A step the operator cancelled failed for that reason alone.
  step.status = StepStatus::kFailed;
  step.error = std::string(kCancelledMessage);
  EXPECT_EQ(DiagnoseStep(step), std::nullopt);

  // Lines of 2,000 bytes, so that the window spans several output blocks.
  const std::string filler(2000, 'x');
  for (const size_t after : {kDiagnosisLines - 1, kDiagnosisLines}) {
    Lines lines{signIn};
    lines.insert(lines.end(), after, filler);
    const auto got = DiagnoseStep(FailedStep(lines, "exit status 1"));
    EXPECT_EQ(got.has_value(), after < kDiagnosisLines) << after << " lines after it";
  }
}

TEST(DiagnosisTest, IncrementalStatusRepliesCarryIt) {
  catalog::Feature feature;
  feature.steps = {catalog::Step{.id = "s1", .label = "One", .kind = "bash"},
                   catalog::Step{.id = "s2", .label = "Two", .kind = "bash"},
                   catalog::Step{.id = "s3", .label = "Three", .kind = "bash"}};
  run::Run run("run-2", feature);
  run.AppendOutput(0, "bash: az: command not found");
  run.FinishStep(0, Fail(ErrorKind::kExitStatus, "exit status 127", 127));
  run.AppendOutput(1, "bash: az: command not found");
  run.FinishStep(1, Status());
  run.AppendOutput(2, "nothing known");
  run.FinishStep(2, Fail("exit status 1"));
  const RunSnapshot snapshot = run.Snapshot();

  const std::string text = EncodeStatus(snapshot, {0, 0, 0});
  const auto reply = nlohmann::json::parse(text);
  const auto want = Diagnose("exit status 127", {"bash: az: command not found"});
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(reply["steps"][0]["diagnosis"], (nlohmann::json{{"cause", want->cause}, {"fix", want->fix}}));
  // It comes last, after the error and its kind.
  EXPECT_NE(text.find(R"("error":"exit status 127","errorKind":"exit-status","errorCode":127,"diagnosis":{"cause":)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(reply["steps"][1].contains("diagnosis")) << "a step that succeeded";
  EXPECT_FALSE(reply["steps"][2].contains("diagnosis")) << "a failure the table does not know";
  // The plain reply stays as it was.
  EXPECT_EQ(EncodeStatus(snapshot).find("diagnosis"), std::string::npos);
}

}  // namespace
}  // namespace velmo::run
