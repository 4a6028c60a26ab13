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
