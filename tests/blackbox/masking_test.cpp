// Secret values through the real program: a script and a platform that give
// them back in other forms (base64, percent-encoded, JSON-escaped, across the
// 1 MiB line cut, inside a result), a step error and its report, and a retry
// with a changed password, against the fake platform.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steps/sha256.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

// Prints its first argument (the password) as it stands, in base64 after
// other bytes, percent-encoded and split by the runner's 1 MiB cut; the token
// as it stands; the boolean and select values; and a result that holds the
// password.
constexpr const char* kScript =
    "pw=\"$1\"\n"
    "echo \"raw: $pw and $2\"\n"
    "printf 'basic: %s\\n' \"$(printf 'user:%s' \"$pw\" | base64 -w0)\"\n"
    "printf 'url: %s\\n' \"$(printf '%s' \"$pw\" | od -An -tx1 | tr -d ' \\n' | sed 's/../%&/g')\"\n"
    "echo \"flag=$3 choice=$4\"\n"
    "echo \"##VELMO-RESULT##conn=Server=db;Password=$pw\"\n"
    "head -c 1048570 /dev/zero | tr '\\0' x; printf '%s tail\\n' \"$pw\"\n";

// The passwords of the first run and of its retry, and the token.
const std::string kFirst = "P\xC3\xA4ss/w\"rd-1";
const std::string kSecond = "second-Pa55";
const std::string kToken = "tok-0123456789";

// The JSON text a platform with its own escaping gives a value: every
// non-ASCII character, "/" and the quote as \uXXXX.
std::string EscapedByPlatform(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == 0xC3) {  // the one two-byte character above: U+00E4
      out += "\\u00e4";
      ++i;
    } else if (c == '/' || c == '"') {
      out += c == '/' ? "\\u002f" : "\\u0022";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class MaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_SKIP_ON_WINDOWS("the script step is a bash script; there is no bash under Wine");
    platform_.Reply("GET", "/scripts/show.sh", 200, kScript, "text/plain");
    const json show = {{"id", "show"},
                       {"label", "Show"},
                       {"kind", "bash"},
                       {"scriptUrl", platform_.Origin() + "/scripts/show.sh"},
                       {"scriptSha256", steps::Sha256Hex(kScript)},
                       {"argsTemplate", {"{{pw}}", "{{token}}", "{{flag}}", "{{choice}}"}}};
    const json echo = {{"id", "echo"}, {"label", "Echo"}, {"kind", "api"}, {"apiRoute", "echo"},
                       {"apiBodyTemplate", {{"pw", "{{pw}}"}}}};
    const json variables = {{{"key", "pw"}, {"type", "password"}},
                            {{"key", "token"}, {"secret", true}},
                            {{"key", "flag"}, {"type", "boolean"}, {"secret", true}},
                            {{"key", "choice"}, {"type", "select"}, {"secret", true}}};
    const json catalog = {{"context", {{"organizationId", "org-1"}}},
                          {"features",
                           {{{"id", "mask"},
                             {"name", "Mask"},
                             {"variables", variables},
                             {"writesBack", {"conn"}},
                             {"steps", {show, echo}}}}}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
    platform_.Reply("POST", "/api/setup/apply-result", 200, "{}");
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
    ASSERT_TRUE(ConnectWizard(*http_, platform_.Base(), "key-1"));
  }

  json Run(const json& body) {
    auto res = http_->Post("/local/run", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return json::object();
    const std::string id = json::parse(res->body).at("runId");
    EXPECT_FALSE(WaitForRunEnd(*http_, id).empty());
    // The reply as the page reads it, all output included.
    auto status = http_->Get("/local/run/status?id=" + id + "&since=");
    return status ? json::parse(status->body) : json::object();
  }

  FakePlatform platform_;
  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(MaskingTest, SecretsStayMaskedInEveryFormAndAcrossARetry) {
  // The platform refuses the first post, quoting the password in its own
  // JSON escaping.
  platform_.Reply("POST", "/api/echo", 400, R"({"error":"bad password )" + EscapedByPlatform(kFirst) + R"("})");
  const json first = Run({{"featureId", "mask"},
                          {"variables", {{"pw", kFirst}, {"token", kToken}, {"flag", "true"}, {"choice", "eu-west"}}}});
  ASSERT_EQ(first["status"], "failed") << first.dump().substr(0, 2000);

  const std::string shown = first["steps"][0]["output"];
  const std::string error = first["steps"][1]["error"];
  for (const std::string& secret : {kFirst, kToken, EscapedByPlatform(kFirst)}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    EXPECT_EQ(error.find(secret), std::string::npos) << secret;
  }
  // Each form is masked where it stood; what surrounds it stays.
  EXPECT_NE(shown.find("raw: *** and ***\n"), std::string::npos) << shown.substr(0, 400);
  EXPECT_NE(shown.find("url: ***\n"), std::string::npos) << shown.substr(0, 400);
  // In base64 after "user:", which stays, as do the one or two characters at
  // either end that the bytes around the password share.
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(\nbasic: dXNlcj.\*\*\*[A-Za-z0-9+/]{0,2}=*\n)")))
      << shown.substr(0, 400);
  // Boolean and select values are public words.
  EXPECT_NE(shown.find("flag=true choice=eu-west\n"), std::string::npos) << shown.substr(0, 400);
  // The 1 MiB line, in two pieces: the password is masked on both sides of the cut.
  EXPECT_NE(shown.find("xxxxxxxxxx***\n*** tail\n"), std::string::npos);
  EXPECT_EQ(error, "POST echo failed after 1 attempt: HTTP 400: {\"error\":\"bad password ***\"}");
  EXPECT_EQ(first["steps"][1]["errorKind"], "http-status");
  // The result shows masked; the report of the failure is masked too.
  EXPECT_EQ(first["results"]["conn"], "Server=db;Password=***");
  bool reported = false;
  for (const auto& r : platform_.RequestsTo("/api/setup/run-log")) {
    const json body = json::parse(r.body);
    EXPECT_EQ(r.body.find(EscapedByPlatform(kFirst)), std::string::npos) << r.body;
    if (body["status"] == "failed") reported = body["message"] == error;
  }
  EXPECT_TRUE(reported);
  // The API body carried the real value.
  const auto posts = platform_.RequestsTo("/api/echo");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(json::parse(posts[0].body)["pw"], kFirst);

  // The retry, with another password: the platform now quotes both.
  platform_.Reply("POST", "/api/echo", 200,
                  R"({"old":")" + EscapedByPlatform(kFirst) + R"(","new":")" + kSecond + R"("})");
  const json retry = Run({{"featureId", "mask"},
                          {"resumeFrom", first["id"]},
                          {"variables", {{"pw", kSecond}, {"token", kToken}, {"flag", "true"}, {"choice", "eu-west"}}}});
  ASSERT_EQ(retry["status"], "success") << retry.dump().substr(0, 2000);
  EXPECT_EQ(retry["steps"][0]["status"], "skipped");
  const std::string output = retry["steps"][1]["output"];
  EXPECT_TRUE(output.ends_with("{\"old\":\"***\",\"new\":\"***\"}\n[configuration written back to VELMO]\n")) << output;
  EXPECT_EQ(retry["results"]["conn"], "Server=db;Password=***");
  EXPECT_EQ(retry["writeBack"], "sent");
  // The write-back carries the real value, from the first run's result.
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 1u);
  EXPECT_EQ(json::parse(writeBacks[0].body)["results"]["conn"], "Server=db;Password=" + kFirst);
}

// Searching a step's output finds what the page shows and never a secret:
// the stored output is searched, where secrets are already masked.
TEST_F(MaskingTest, SearchFindsLinesButNeverASecret) {
  platform_.Reply("POST", "/api/echo", 200, "{}");
  const json done = Run({{"featureId", "mask"},
                         {"variables", {{"pw", kFirst}, {"token", kToken}, {"flag", "true"}, {"choice", "eu-west"}}}});
  ASSERT_EQ(done["status"], "success") << done.dump().substr(0, 2000);
  const std::string id = done["id"];
  const auto search = [&](const std::string& query) {
    auto res = http_->Get("/local/run/search?" + httplib::detail::params_to_query_str(
                                                    {{"id", id}, {"step", "show"}, {"q", query}}));
    return res ? json{{"status", res->status}, {"body", json::parse(res->body)}} : json{{"status", -1}};
  };
  // The number of the line the script began with "raw: ", as the page counts.
  const std::string output = done["steps"][0]["output"];
  size_t rawLine = 0;
  size_t number = 1;
  for (size_t at = 0; at < output.size(); at = output.find('\n', at) + 1, ++number) {
    if (output.compare(at, 5, "raw: ") == 0) rawLine = number;
    if (output.find('\n', at) == std::string::npos) break;
  }
  ASSERT_GT(rawLine, 0u) << output.substr(0, 500);
  EXPECT_EQ(search("RAW:"),
            (json{{"status", 200}, {"body", {{"complete", true}, {"count", 1}, {"lines", {rawLine}}}}}));
  // Select and boolean values are public words, found like any other text.
  EXPECT_EQ(search("CHOICE=eu-West")["body"]["count"], 1);
  for (const std::string& secret : {kFirst, kToken, std::string("w\"rd-1")}) {
    EXPECT_EQ(search(secret)["body"]["count"], 0) << secret;
  }

  struct Case {
    std::string query;
    int status;
  };
  const Case refused[] = {
      {"search?id=run-99&step=show&q=x", 404},
      {"search?id=" + id + "&step=nope&q=x", 404},
      {"search?id=" + id + "&step=show", 400},
      {"search?id=" + id + "&step=show&q=", 400},
      {"search?id=" + id + "&step=show&q=x&from=first", 400},
      {"search?id=" + id + "&step=show&q=" + std::string(1025, 'q'), 400},
  };
  for (const auto& c : refused) {
    auto res = http_->Get("/local/run/" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query << ": " << res->body;
  }
}

}  // namespace
}  // namespace velmo::testing
