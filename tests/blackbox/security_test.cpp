// The wizard's defences seen from outside: who may use its endpoints.

#include <gtest/gtest.h>

#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class SecurityTest : public ::testing::Test {
 protected:
  std::unique_ptr<WizardProcess> Start(WizardProcess::Options options = {}) {
    if (options.tmpDir.empty()) options.tmpDir = tmp_.path();
    auto w = WizardProcess::Start(std::move(options));
    EXPECT_GT(w->port(), 0) << "stdout: " << w->Stdout() << "\nstderr: " << w->Stderr();
    return w;
  }
  ScopedTempDir tmp_;
};

// What a fetch of the page sends along with the cookie.
httplib::Headers PageFetch(const std::string& cookie) {
  return {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
}

TEST_F(SecurityTest, AnyTokenCookieOfTheRequestCounts) {
  auto w = Start();
  ASSERT_GT(w->port(), 0);
  auto anonymous = w->Http(false);
  const std::string token = "velmo_token=" + w->token();
  std::string wrong = w->token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // Another page on 127.0.0.1 can set a cookie of the same name with a more
  // specific path, which the browser then sends first.
  struct Case {
    std::vector<std::string> cookieHeaders;
    bool allowed;
  };
  const Case cases[] = {
      {{"velmo_token=junk; " + token}, true},
      {{"velmo_token=junk; other=1; velmo_token=\"" + w->token() + "\""}, true},
      {{"velmo_token=junk", token}, true},
      {{"velmo_token=" + wrong + "; velmo_token=junk"}, false},
      {{"velmo_token=junk", "velmo_token="}, false},
      {{"xvelmo_token=" + w->token()}, false},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = PageFetch("");
    headers.erase("Cookie");
    for (const auto& cookie : c.cookieHeaders) headers.emplace("Cookie", cookie);
    auto res = anonymous->Get("/local/catalog", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status != 403, c.allowed) << c.cookieHeaders[0] << " -> " << res->status << " " << res->body;
  }
}

TEST_F(SecurityTest, TheCookieAloneOpensTheEndpointsOnlyToThePagesOwnFetches) {
  auto w = Start();
  ASSERT_GT(w->port(), 0);
  auto anonymous = w->Http(false);
  const std::string cookie = "velmo_token=" + w->token();
  const std::string refused = "{\"error\":\"forbidden: only the wizard's page may call its endpoints\"}\n";
  struct Case {
    std::string name;
    httplib::Headers headers;
    bool allowed;
  };
  const Case cases[] = {
      {"typed address", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"no fetch metadata", {{"Cookie", cookie}}, false},
      {"site none, no mode", {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, false},
      {"link in the page", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"page fetch", PageFetch(cookie), true},
      {"page fetch, same-origin mode",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "same-origin"}}, true},
      // The header is what the console and scripts use; it needs no metadata.
      {"header, navigation", {{"X-Velmo-Token", w->token()}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       true},
      {"header only", {{"X-Velmo-Token", w->token()}}, true},
  };
  for (const auto& c : cases) {
    auto res = anonymous->Get("/local/catalog", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status != 403, c.allowed) << c.name << " -> " << res->status << " " << res->body;
    if (!c.allowed) {
      EXPECT_EQ(res->body, refused) << c.name;
    }
  }
  // A navigation to the quit address does not end the wizard.
  for (const auto& c : cases) {
    if (c.allowed) continue;
    auto res = anonymous->Get("/local/quit", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
  }
  EXPECT_EQ(w->WaitExit(500ms), std::nullopt) << "a navigation quit the wizard";
}

}  // namespace
}  // namespace velmo::testing
