#include "catalog/check.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/decode.h"

namespace velmo::catalog {
namespace {

// Each finding as one line: "<severity> <path>: <message>".
std::vector<std::string> Lines(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  for (const auto& f : findings) lines.push_back(fmt::format("{} {}: {}", SeverityName(f.severity), f.path, f.message));
  return lines;
}

std::vector<std::string> Checked(std::string_view document, const CheckOptions& options = {}) {
  return Lines(CheckCatalog(document, options));
}

// A catalog of one feature with the given members after its id.
std::string OneFeature(std::string_view members) {
  return fmt::format(R"({{"features": [{{"id": "f", {}}}]}})", members);
}

const std::string kDigest(64, 'a');

struct Case {
  const char* name;
  std::string document;
  std::vector<std::string> want;
};

void ExpectFindings(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Checked(c.document), c.want) << c.name << "\n" << c.document;
  }
}

TEST(CheckCatalogTest, ACatalogThatUsesEveryRuleCorrectlyIsClean) {
  const std::string document = fmt::format(R"({{
    "context": {{"organizationId": "org-1", "tenantId": "t-1"}},
    "features": [{{
      "id": "f", "name": "F", "icon": 7, "recommended": "yes",
      "variables": [
        {{"key": "site", "label": "Site", "required": true, "default": "{{{{auto:<orgslug>-hq}}}}"}},
        {{"key": "mode", "type": "select", "options": "page only"}},
        {{"key": "subnet", "dependsOn": {{"key": "mode", "value": "scan"}}}}
      ],
      "steps": [
        {{"id": "register", "kind": "api", "apiRoute": "demo/x",
          "apiBodyTemplate": {{"site": "{{{{ site }}}}", "org": "{{{{organizationId}}}}", "t": "{{{{tenantId}}}}",
                               "n": null, "subnet": "{{{{subnet}}}}"}}}},
        {{"id": "note", "kind": "manual", "manualInstructions": "##VELMO-RESULT## mode = manual\nmore text"}},
        {{"id": "configure", "kind": "powershell", "requiresLogin": "graph", "optional": true,
          "scriptUrl": "https://scripts.example/c.ps1", "scriptSha256": "{}",
          "argsTemplate": ["{{{{id}}}}", "{{{{key}}}}", "{{{{webhookUrl}}}}", "{{{{apiKey}}}}", "{{{{mode}}}}", ""]}},
        {{"id": "summary", "kind": "bash", "requiresLogin": "none",
          "scriptUrl": "HTTP://scripts.example/s.sh", "scriptSha256": "{}",
          "argsTemplate": ["{{{{anything}}}}"]}}
      ],
      "writesBack": ["id", "anything", "remediationEnabled"]
    }}, null]
  }})",
                                           kDigest, std::string(64, 'F'));
  EXPECT_EQ(Checked(document), std::vector<std::string>{});
}

TEST(CheckCatalogTest, DocumentsTheWizardRefusesAsAWhole) {
  ExpectFindings({
      {"empty text", "", {"error : invalid JSON at byte 1: unexpected end of input"}},
      {"not JSON", "features: []", {"error : invalid JSON at byte 2: invalid literal"}},
      {"two values", "{} {}", {"error : invalid JSON at byte 4: unexpected '{' after the value"}},
      {"an array", "[]", {"error : top-level value: expected object, got array"}},
      {"a string", R"("catalog")", {"error : top-level value: expected object, got string"}},
      {"null: an empty catalog", "null", {"warning features: no features: the page has none to offer"}},
      {"no features member", R"({"context": {}})", {"warning features: no features: the page has none to offer"}},
      {"an empty list", R"({"features": []})", {"warning features: no features: the page has none to offer"}},
  });
}

TEST(CheckCatalogTest, ReportsEveryTypeMismatchNotOnlyTheFirst) {
  const std::string document = R"({
    "context": {"organizationId": 42, "apiBase": null, "other": 1},
    "features": [
      {"id": "a", "name": ["A"],
       "variables": [{"key": "k", "required": "true", "secret": 1}, "v", null],
       "steps": [
         {"id": "s", "kind": "api", "apiRoute": "r", "optional": "true",
          "apiBodyTemplate": {"on": true, "n": null, "x": "{{missing}}"}},
         {"id": "t", "kind": "bash", "scriptUrl": 5, "scriptSha256": "", "argsTemplate": "{{k}}"}
       ],
       "writesBack": ["id", 1, null]},
      {"id": 7, "steps": {}},
      "feature"
    ]
  })";
  // The first feature's api step reads "x" with a missing key, and its
  // variable "k" is named by no template that was read: with type errors in
  // the feature, neither is reported. Its own step checks still are.
  EXPECT_EQ(Checked(document), (std::vector<std::string>{
                                   "error context.organizationId: expected string, got number",
                                   "error features[0].name: expected string, got array",
                                   "error features[0].variables[0].required: expected boolean, got string",
                                   "error features[0].variables[0].secret: expected boolean, got number",
                                   "error features[0].variables[1]: expected object, got string",
                                   "error features[0].steps[0].optional: expected boolean, got string",
                                   "error features[0].steps[0].apiBodyTemplate.on: expected string, got boolean",
                                   "error features[0].steps[1].scriptUrl: expected string, got number",
                                   "error features[0].steps[1].argsTemplate: expected array, got string",
                                   "error features[0].writesBack[1]: expected string, got number",
                                   "error features[1].id: expected string, got number",
                                   "error features[1].steps: expected array, got object",
                                   "error features[2]: expected object, got string",
                                   "error features[0].steps[1].scriptSha256: missing for a bash step",
                               }));
}

// The first error the checker reports is the one the decoder stops at, in
// the decoder's words.
TEST(CheckCatalogTest, FirstErrorIsTheDecodersOwn) {
  const std::string documents[] = {
      "{\"features\": [}",
      "[1]",
      R"({"context": [], "features": 1})",
      R"({"features": [{"id": "a", "steps": [{"kind": "api"}, {"kind": "bash", "optional": "true"}]}], "context": 5})",
      R"({"features": [{"steps": [{"apiBodyTemplate": {"a": "x", "b": true}}], "variables": [{"secret": "no"}]}]})",
      R"({"features": [{"writesBack": ["a", {}]}, {"Variables": [{"KEY": 1}]}]})",
      R"({"FEATURES": [null, {"id": "x", "steps": [null, {"argsTemplate": [null, "a", 2]}]}]})",
  };
  for (const auto& document : documents) {
    const auto decoded = DecodeCatalog(document);
    ASSERT_FALSE(decoded) << document;
    const std::vector<Finding> findings = CheckCatalog(document);
    const auto firstError =
        std::find_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::kError; });
    ASSERT_NE(firstError, findings.end()) << document;
    const std::string said = firstError->path.empty() ? firstError->message : firstError->path + ": " + firstError->message;
    EXPECT_EQ(said, decoded.error().message) << document;
  }
}

TEST(CheckCatalogTest, MembersInOtherLetterCaseAreReadAndNoted) {
  const std::string document = R"({"Features": [{"ID": "f", "steps": [{"id": "s", "KIND": "api", "apiroute": "r",
    "apiBodyTemplate": {"Key": "{{organizationId}}"}}]}]})";
  EXPECT_EQ(Checked(document),
            (std::vector<std::string>{
                R"(warning Features: read as "features" by the wizard, but the page reads only that exact name)",
                R"(warning Features[0].ID: read as "id" by the wizard, but the page reads only that exact name)",
                R"(warning Features[0].steps[0].KIND: read as "kind" by the wizard, but the page reads only that exact name)",
                R"(warning Features[0].steps[0].apiroute: read as "apiRoute" by the wizard, but the page reads only that exact name)",
            }));
}

TEST(CheckCatalogTest, StepsThatCannotRunAreErrors) {
  const std::string p = "features[0].steps[0]";
  ExpectFindings({
      {"api step without a route", OneFeature(R"("steps": [{"id": "s", "kind": "api"}])"),
       {"error " + p + ".apiRoute: missing for an api step"}},
      {"api step with an empty route", OneFeature(R"("steps": [{"id": "s", "kind": "api", "apiRoute": ""}])"),
       {"error " + p + ".apiRoute: missing for an api step"}},
      {"bash step without address or digest", OneFeature(R"("steps": [{"id": "s", "kind": "bash"}])"),
       {"error " + p + ".scriptUrl: missing for a bash step", "error " + p + ".scriptSha256: missing for a bash step"}},
      {"powershell step with a null address",
       OneFeature(R"("steps": [{"id": "s", "kind": "powershell", "scriptUrl": null, "scriptSha256": ")" + kDigest +
                  R"("}])"),
       {"error " + p + ".scriptUrl: missing for a powershell step"}},
      {"a file path as the address",
       OneFeature(R"("steps": [{"id": "s", "kind": "bash", "scriptUrl": "scripts/x.sh", "scriptSha256": ")" + kDigest +
                  R"("}])"),
       {"error " + p + R"(.scriptUrl: "scripts/x.sh" is not an http:// or https:// address)"}},
      {"another scheme, and no host",
       OneFeature(R"("steps": [{"id": "s", "kind": "bash", "scriptUrl": "ftp://h/x.sh", "scriptSha256": ")" + kDigest +
                  R"("}, {"id": "t", "kind": "bash", "scriptUrl": "https:///x.sh", "scriptSha256": ")" + kDigest +
                  R"("}])"),
       {"error " + p + R"(.scriptUrl: "ftp://h/x.sh" is not an http:// or https:// address)",
        R"(error features[0].steps[1].scriptUrl: "https:///x.sh" is not an http:// or https:// address)"}},
      {"digests that are not 64 hexadecimal digits",
       OneFeature(R"("steps": [)"
                  R"({"id": "a", "kind": "bash", "scriptUrl": "https://h/a", "scriptSha256": "sha256:)" + kDigest + R"("},)"
                  R"({"id": "b", "kind": "bash", "scriptUrl": "https://h/b", "scriptSha256": " )" + kDigest + R"("},)"
                  R"({"id": "c", "kind": "bash", "scriptUrl": "https://h/c", "scriptSha256": ")" + kDigest.substr(1) + R"("},)"
                  R"({"id": "d", "kind": "bash", "scriptUrl": "https://h/d", "scriptSha256": ")" + kDigest.substr(1) + R"(g"}])"),
       {"error features[0].steps[0].scriptSha256: \"sha256:" + kDigest + "\" is not 64 hexadecimal digits",
        "error features[0].steps[1].scriptSha256: \" " + kDigest + "\" is not 64 hexadecimal digits",
        "error features[0].steps[2].scriptSha256: \"" + kDigest.substr(1) + "\" is not 64 hexadecimal digits",
        "error features[0].steps[3].scriptSha256: \"" + kDigest.substr(1) + "g\" is not 64 hexadecimal digits"}},
      {"an id that names a file elsewhere",
       OneFeature(R"("steps": [{"id": "..\\x", "kind": "powershell", "scriptUrl": "https://h/a", "scriptSha256": ")" +
                  kDigest + R"("}, {"id": "a/b", "kind": "api", "apiRoute": "r"}])"),
       {"error " + p + R"(.id: "..\\x" holds a path separator: a script step's id names its script file)"}},
  });
}

TEST(CheckCatalogTest, KindsIdsAndSignInsThatRunOtherwiseThanMeant) {
  ExpectFindings({
      {"repeated feature ids", R"({"features": [{"id": "a"}, {"id": "b"}, {"id": "a"}, {"id": "b"}, {}, {}]})",
       {R"(warning features[2].id: "a" is also the id of features[0]: a run always takes the first)",
        R"(warning features[3].id: "b" is also the id of features[1]: a run always takes the first)"}},
      {"repeated step ids",
       OneFeature(R"("steps": [{"id": "s", "kind": "manual"}, {"id": "t", "kind": "manual"}, {"id": "s", "kind": "manual"}])"),
       {R"(warning features[0].steps[2].id: "s" is also the id of steps[0])"}},
      {"kinds",
       OneFeature(R"("steps": [{"id": "a", "kind": "API", "apiRoute": "r"}, {"id": "b"}, {"id": "c", "kind": "shell"},)"
                  R"({"id": "d", "kind": "Manual"}, {"id": "e", "kind": ""}])"),
       {R"(warning features[0].steps[0].kind: unknown step kind "API": the step fails when its turn comes (did you mean "api"?))",
        "warning features[0].steps[1].kind: missing: the step fails when its turn comes (the kinds are api, bash, "
        "powershell and manual)",
        R"(warning features[0].steps[2].kind: unknown step kind "shell": the step fails when its turn comes (the kinds are api, bash, powershell and manual))",
        R"(warning features[0].steps[3].kind: unknown step kind "Manual": the step fails when its turn comes (did you mean "manual"?))",
        "warning features[0].steps[4].kind: missing: the step fails when its turn comes (the kinds are api, bash, "
        "powershell and manual)"}},
      {"sign-ins",
       OneFeature(R"("steps": [)"
                  R"({"id": "a", "kind": "powershell", "requiresLogin": "azure", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest + R"("},)"
                  R"({"id": "b", "kind": "powershell", "requiresLogin": "AZ", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest + R"("},)"
                  R"({"id": "c", "kind": "bash", "requiresLogin": "exo", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest + R"("},)"
                  R"({"id": "d", "kind": "manual", "requiresLogin": "none"},)"
                  R"({"id": "e", "kind": "powershell", "requiresLogin": "", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest + R"("}])"),
       {R"(warning features[0].steps[0].requiresLogin: unknown sign-in "azure": no sign-in is made (the sign-ins are az, graph and exo))",
        R"(warning features[0].steps[1].requiresLogin: unknown sign-in "AZ": no sign-in is made (the sign-ins are az, graph and exo))",
        "warning features[0].steps[2].requiresLogin: ignored: only powershell steps sign in"}},
  });
}

TEST(CheckCatalogTest, TemplatesNamingWhatNothingSupplies) {
  const std::string s = "warning features[0].steps";
  ExpectFindings({
      {"variables, context values and an earlier api step's results",
       OneFeature(R"("variables": [{"key": "name"}], "steps": [)"
                  R"({"id": "a", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"n": "{{name}}", "i": "{{id}}", "o": "{{ organizationId }}"}},)"
                  R"({"id": "b", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"i": "{{id}}/{{key}}/{{apiKey}}/{{webhookUrl}}", "x": "{{tenantID}}"}}])"),
       {s + R"([0].apiBodyTemplate.i: names "id", which no variable, context value or earlier step supplies: it becomes empty)",
        s + R"([1].apiBodyTemplate.x: names "tenantID", which no variable, context value or earlier step supplies: it becomes empty (did you mean "tenantId"?))"}},
      {"script arguments, each entry on its own path",
       OneFeature(R"("steps": [{"id": "a", "kind": "bash", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest +
                  R"(", "argsTemplate": ["{{tenantId}}", "-x", "{{auto:create}}", "{{}}", "{{a}}{{b}}"]}])"),
       {s + R"([0].argsTemplate[2]: names "auto:create", which no variable, context value or earlier step supplies: it becomes empty ({{auto:...}} tokens are resolved only in variable defaults))",
        s + R"([0].argsTemplate[3]: names "", which no variable, context value or earlier step supplies: it becomes empty)",
        s + R"([0].argsTemplate[4]: names "a", which no variable, context value or earlier step supplies: it becomes empty)",
        s + R"([0].argsTemplate[4]: names "b", which no variable, context value or earlier step supplies: it becomes empty)"}},
      {"after a script step any key may be a result",
       OneFeature(R"("steps": [{"id": "a", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{fromScript}}"}},)"
                  R"({"id": "b", "kind": "powershell", "scriptUrl": "https://h/a", "scriptSha256": ")" + kDigest + R"("},)"
                  R"({"id": "c", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{fromScript}}"}}])"),
       {s + R"([0].apiBodyTemplate.x: names "fromScript", which no variable, context value or earlier step supplies: it becomes empty)"}},
      {"a manual step's marker sets its key for later steps only",
       OneFeature(R"("steps": [{"id": "a", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{level}}"}},)"
                  R"({"id": "b", "kind": "manual", "manualInstructions": "##VELMO-RESULT##level=3"},)"
                  R"({"id": "c", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{level}}"}},)"
                  R"({"id": "d", "kind": "manual", "manualInstructions": " ##VELMO-RESULT## late=1"},)"
                  R"({"id": "e", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{late}}"}}])"),
       {s + R"([0].apiBodyTemplate.x: names "level", which no variable, context value or earlier step supplies: it becomes empty)",
        s + R"([4].apiBodyTemplate.x: names "late", which no variable, context value or earlier step supplies: it becomes empty)"}},
      {"templates that a step of its kind never fills are not read",
       OneFeature(R"("steps": [{"id": "a", "kind": "api", "apiRoute": "r", "argsTemplate": ["{{nothing}}"]},)"
                  R"({"id": "b", "kind": "manual", "apiBodyTemplate": {"x": "{{nothing}}"}}])"),
       {}},
      {"unclosed placeholders, and placeholders where none is replaced",
       OneFeature(R"("variables": [{"key": "v"}], "steps": [)"
                  R"({"id": "a", "kind": "api", "apiRoute": "orgs/{{organizationId}}", "apiBodyTemplate": {"x": "{{v}} and {{v"}},)"
                  R"({"id": "b", "kind": "bash", "scriptUrl": "https://h/{{v}}.sh", "scriptSha256": ")" + kDigest + R"("}])"),
       {s + R"([0].apiRoute: "{{" is not replaced here: the route is used as written)",
        s + R"([1].scriptUrl: "{{" is not replaced here: the address is used as written)",
        s + R"([0].apiBodyTemplate.x: "{{" without a later "}}": the text from there on is used as written)"}},
  });
}

TEST(CheckCatalogTest, WriteBackKeysThatNoStepSets) {
  const std::string manualMarker = R"({"id": "m", "kind": "manual", "manualInstructions": "##VELMO-RESULT## mode=on"})";
  ExpectFindings({
      {"api steps and a manual marker",
       OneFeature(R"("steps": [{"id": "a", "kind": "api", "apiRoute": "r"},)" + manualMarker +
                  R"(], "writesBack": ["id", "webhookUrl", "mode", "siteId", "ID"])"),
       {R"(warning features[0].writesBack[3]: no step of this feature sets "siteId" (api steps set key, apiKey, id and webhookUrl; only script steps may set any key))",
        R"(warning features[0].writesBack[4]: no step of this feature sets "ID" (api steps set key, apiKey, id and webhookUrl; only script steps may set any key))"}},
      {"no steps at all", OneFeature(R"("writesBack": ["id"])"),
       {R"(warning features[0].writesBack[0]: no step of this feature sets "id" (api steps set key, apiKey, id and webhookUrl; only script steps may set any key))"}},
      {"a script step anywhere may set any key",
       OneFeature(R"("steps": [{"id": "a", "kind": "api", "apiRoute": "r"}, {"id": "b", "kind": "bash", "scriptUrl": "https://h/b", "scriptSha256": ")" +
                  kDigest + R"("}], "writesBack": ["siteId", "anything"])"),
       {}},
  });
}

TEST(CheckCatalogTest, VariablesThatReachNoStep) {
  const std::string v = "features[0].variables";
  ExpectFindings({
      {"used in a body, in arguments of any step, or as another's dependsOn",
       OneFeature(R"("variables": [{"key": "a"}, {"key": "b"}, {"key": "c"}, {"key": "d", "dependsOn": {"key": "c", "value": "x"}}, {"key": "unused"}],)"
                  R"("steps": [{"id": "s", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{a}}"}},)"
                  R"({"id": "t", "kind": "Bash", "argsTemplate": ["{{b}}", "{{d}}"]}])"),
       {R"(warning features[0].steps[1].kind: unknown step kind "Bash": the step fails when its turn comes (did you mean "bash"?))",
        "warning " + v + R"([4].key: "unused" is named by no template)"}},
      {"repeated, context and missing keys",
       OneFeature(R"("variables": [{"key": "a"}, {"key": "a"}, {"key": "tenantId"}, {"key": "organizationId"}, {"label": "no key"}, {"key": ""}],)"
                  R"("steps": [{"id": "s", "kind": "api", "apiRoute": "r", "apiBodyTemplate": {"x": "{{a}}{{tenantId}}{{organizationId}}{{}}"}}])"),
       {"warning " + v + R"([1].key: "a" is also the key of variables[0])",
        "warning " + v + R"([2].key: "tenantId" is always replaced by the context's value: the operator's value reaches no step)",
        "warning " + v + R"([3].key: "organizationId" is always replaced by the context's value: the operator's value reaches no step)",
        "warning " + v + "[4].key: missing: the value reaches no template",
        "warning " + v + "[5].key: missing: the value reaches no template"}},
  });
}

TEST(CheckCatalogTest, FetchedScriptsAreComparedWithTheirDigests) {
  const std::string good(64, 'b');
  const std::string document = OneFeature(
      R"("steps": [)"
      R"({"id": "a", "kind": "bash", "scriptUrl": "https://h/good.sh", "scriptSha256": ")" + std::string(64, 'B') + R"("},)"
      R"({"id": "b", "kind": "bash", "scriptUrl": "https://h/good.sh", "scriptSha256": ")" + kDigest + R"("},)"
      R"({"id": "c", "kind": "powershell", "scriptUrl": "https://h/gone.ps1", "scriptSha256": ")" + kDigest + R"("},)"
      R"({"id": "d", "kind": "bash", "scriptUrl": "https://h/good.sh"},)"
      R"({"id": "e", "kind": "bash", "scriptUrl": "https://h/good.sh", "scriptSha256": "xyz"},)"
      R"({"id": "f", "kind": "bash", "scriptUrl": "scripts/local.sh", "scriptSha256": ")" + kDigest + R"("}])");
  std::map<std::string, int> calls;
  CheckOptions options;
  options.scriptDigest = [&](const std::string& url) -> Result<std::string> {
    ++calls[url];
    if (url == "https://h/gone.ps1") return Fail("HTTP 404");
    return good;
  };
  const std::string s = "features[0].steps";
  EXPECT_EQ(Checked(document, options),
            (std::vector<std::string>{
                "error " + s + "[1].scriptSha256: does not match the script, whose SHA-256 is " + good,
                "error " + s + "[2].scriptUrl: cannot be downloaded: HTTP 404",
                "error " + s + "[3].scriptSha256: missing for a bash step; the script's SHA-256 is " + good,
                "error " + s + R"([4].scriptSha256: "xyz" is not 64 hexadecimal digits; the script's SHA-256 is )" + good,
                "error " + s + R"([5].scriptUrl: "scripts/local.sh" is not an http:// or https:// address)",
            }));
  // Each address once, and none that is not a web address.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"https://h/good.sh", 1}, {"https://h/gone.ps1", 1}}));

  // Without a fetcher nothing is downloaded and matching digests are not judged.
  EXPECT_EQ(Checked(document).size(), 3u);
}

}  // namespace
}  // namespace velmo::catalog
