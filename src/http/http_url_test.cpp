#include "http/http_url.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

std::string Describe(std::string_view url) {
  auto parsed = ParseHttpUrl(url);
  if (!parsed) return "error: " + parsed.error().message;
  return parsed->scheme + " [" + parsed->userInfo + "] " + parsed->host + " " + std::to_string(parsed->port) +
         (parsed->hasPort ? "" : "(default)") + " " + parsed->target;
}

TEST(HttpUrlTest, SplitsUrls) {
  const std::string bad = "error: URL using bad/illegal format or missing URL";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8787/api/setup/catalog", "http [] 127.0.0.1 8787 /api/setup/catalog"},
      {"HTTPS://Example.com", "https [] Example.com 443(default) /"},
      {"http://example.com?x=1#frag", "http [] example.com 80(default) /?x=1"},
      {"http://u:p%40@[::1]:99/a?b#c", "http [u:p%40] [::1] 99 /a?b"},
      {"ftp://127.0.0.1/api", "ftp [] 127.0.0.1 0(default) /api"},
      {"http://[::1/api", bad},
      {"http://host:0/", bad},
      {"http://host:65536/", bad},
      {"http://host:8x/", bad},
      {"http:///path", bad},
      {"127.0.0.1/api", bad},
      {"http://exa mple.com/", bad},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(Describe(url), want) << url;
  EXPECT_TRUE(IsSupportedScheme("https"));
  EXPECT_FALSE(IsSupportedScheme("ftp"));
  EXPECT_EQ(UnsupportedSchemeText("ftp"), "Protocol \"ftp\" not supported");
}

TEST(HttpUrlTest, ResolvesLocations) {
  const std::string base = "http://a.example:81/b/c/d;p?q#f";
  const std::pair<std::string, std::string> cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//other.example/x?y", "http://other.example/x?y"},
      {"/x/./y/../z", "http://a.example:81/x/z"},
      {"g", "http://a.example:81/b/c/g"},
      {"./g/", "http://a.example:81/b/c/g/"},
      {"../g", "http://a.example:81/b/g"},
      {"../../../../g", "http://a.example:81/g"},
      {"?y", "http://a.example:81/b/c/d;p?y"},
      {"g?y#s", "http://a.example:81/b/c/g?y"},
      {"", "http://a.example:81/b/c/d;p?q"},
      {"..", "http://a.example:81/b/"},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(ResolveLocation(base, location), want) << location;
  EXPECT_EQ(ResolveLocation("http://h", "x"), "http://h/x");
}

TEST(HttpUrlTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "[::1]"}) EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "localhost.example", "[::2]", "example.com"}) EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace velmo::http
