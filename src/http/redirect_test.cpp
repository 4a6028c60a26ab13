#include "http/redirect.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(RedirectTest, FollowedStatusesAndMethods) {
  EXPECT_TRUE(IsFollowedRedirect(301, "/next"));
  EXPECT_TRUE(IsFollowedRedirect(300, "http://elsewhere/"));
  EXPECT_FALSE(IsFollowedRedirect(302, std::nullopt));
  EXPECT_FALSE(IsFollowedRedirect(302, " \t"));
  EXPECT_FALSE(IsFollowedRedirect(200, "/next"));
  EXPECT_FALSE(IsFollowedRedirect(400, "/next"));

  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true},  {303, "PUT", "GET", false},
      {303, "HEAD", "HEAD", true}, {301, "PUT", "PUT", true},   {302, "DELETE", "DELETE", true},
  };
  for (const auto& c : cases) {
    std::string method = c.method;
    std::optional<std::string> body = "payload";
    ApplyRedirectMethod(c.status, method, body);
    EXPECT_EQ(method, c.wantMethod) << c.status << " " << c.method;
    EXPECT_EQ(body.has_value(), c.keepsBody) << c.status << " " << c.method;
  }
}

TEST(RedirectTest, OriginsAreSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/api/a", "http://127.0.0.1:8787/other?x", true},
      {"http://Example.COM/a", "HTTP://example.com:80/b", true},
      {"https://example.com/a", "https://example.com:443/", true},
      {"http://127.0.0.1:8787/a", "http://127.0.0.1:8788/a", false},
      {"http://example.com/a", "https://example.com/a", false},
      {"http://example.com/a", "http://evil.example.com/a", false},
      {"http://localhost:80/", "http://127.0.0.1:80/", false},
      {"http://example.com/", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(RedirectTest, CredentialsGoToTheSameOriginOrItsMoveToHttps) {
  struct Case {
    std::string from, to;
    bool keeps;
  };
  const Case cases[] = {
      {"https://p.test/a", "https://P.TEST:443/b", true},
      {"http://p.test/a", "https://p.test/a", true},
      {"HTTP://p.test:80/a", "https://p.test/a", true},
      {"http://p.test:8080/a", "https://p.test:8080/a", true},
      {"http://p.test:80/a", "https://p.test:80/a", true},   // the same explicit port
      {"http://p.test/a", "https://p.test:80/a", false},     // 80 given only after the move
      {"http://p.test:8080/a", "https://p.test/a", false},
      {"http://p.test/a", "https://p.test:8443/a", false},
      {"https://p.test/a", "http://p.test/a", false},         // the other way
      {"http://p.test/a", "https://q.test/a", false},
      {"http://p.test/a", "ftp://p.test/a", false},
      {"http://p.test/a", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepsCredentials(c.from, c.to), c.keeps) << c.from << " -> " << c.to;
}

TEST(RedirectTest, OnlyHttpsToHttpIsADowngrade) {
  struct Case {
    std::string from, to;
    bool refused;
  };
  const Case cases[] = {
      {"https://p.test/a", "http://p.test/a", true},
      {"HTTPS://p.test/a", "Http://other.test:8443/a", true},
      {"https://p.test/a", "https://q.test/a", false},
      {"http://p.test/a", "http://q.test/a", false},
      {"http://p.test/a", "https://p.test/a", false},
      {"https://p.test/a", "ftp://p.test/a", false},  // not followed at all (no such protocol)
  };
  for (const auto& c : cases) EXPECT_EQ(IsRefusedDowngrade(c.from, c.to), c.refused) << c.from << " -> " << c.to;
  EXPECT_EQ(DowngradeRefusedText("http://p.test/x?y"), "redirect from https to http refused: http://p.test/x?y");
}

TEST(RedirectTest, CredentialHeadersAreDropped) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Api-Key", "k"},       {"Content-Type", "application/json"}, {"x-organization-id", "o"},
      {"AUTHORIZATION", "Bearer t"}, {"X-Api-Key-Hint", "kept"},
  };
  DropCredentialHeaders(headers);
  const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "application/json"},
                                                                 {"X-Api-Key-Hint", "kept"}};
  EXPECT_EQ(headers, want);
}

}  // namespace
}  // namespace velmo::http
