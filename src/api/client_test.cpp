#include "api/client.h"

#include <gtest/gtest.h>

namespace velmo::api {
namespace {

TEST(NormalizePathTest, Table) {
  struct Case {
    std::string_view base, path, want;
  };
  const Case cases[] = {
      // Base ends in "/api": a leading "/api/" is dropped, anything else stays.
      {"https://x.test/api", "/api/setup/catalog", "/setup/catalog"},
      {"https://x.test/api", "/api/", "/"},
      {"https://x.test/api", "/agent/run", "/agent/run"},
      {"https://x.test/api", "/api", "/api"},
      {"https://x.test/api", "/apix/y", "/apix/y"},
      {"https://x.test/api", "/API/y", "/API/y"},
      {"https://x.test/api", "/other", "/other"},
      {"https://x.test/v1/api", "/api/a", "/a"},
      // Base does not end in "/api": "/api" is put in front unless the path
      // already begins with "/api/" or "/agent/".
      {"https://x.test", "/api/setup/catalog", "/api/setup/catalog"},
      {"https://x.test", "/agent/run", "/agent/run"},
      {"https://x.test", "/setup/catalog", "/api/setup/catalog"},
      {"https://x.test", "/api", "/api/api"},
      {"https://x.test", "/agent", "/api/agent"},
      {"https://x.test", "/", "/api/"},
      {"https://x.test/API", "/api/a", "/api/a"},
      {"https://x.test/API", "/a", "/api/a"},
      {"https://x.test/apix", "/a", "/api/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(ClientTest, NewRemovesEveryTrailingSlash) {
  struct Case {
    std::string_view given, want;
  };
  const Case cases[] = {
      {"https://x.test/api", "https://x.test/api"},
      {"https://x.test/api/", "https://x.test/api"},
      {"https://x.test/api///", "https://x.test/api"},
      {"https://x.test/", "https://x.test"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client::New(c.given, "k", "")->Base(), c.want) << c.given;
  }
  auto client = Client::New("https://x.test/api/", "key ", " org");
  EXPECT_EQ(client->ApiKey(), "key ");
  EXPECT_EQ(client->OrgId(), " org");
}

TEST(ClientTest, URLOfACall) {
  struct Case {
    std::string_view base, path, want;
  };
  const Case cases[] = {
      // Without a leading "/": Base, one "/" and the path, never normalised.
      {"https://x.test/api", "setup/catalog", "https://x.test/api/setup/catalog"},
      {"https://x.test", "setup/catalog", "https://x.test/setup/catalog"},
      {"https://x.test/api", "api/x", "https://x.test/api/api/x"},
      // With a leading "/": Base followed by the normalised path.
      {"https://x.test/api", "/api/setup/run-log", "https://x.test/api/setup/run-log"},
      {"https://x.test/api", "/agent/x", "https://x.test/api/agent/x"},
      {"https://x.test/api", "/api", "https://x.test/api/api"},
      {"https://x.test", "/setup/x", "https://x.test/api/setup/x"},
      {"https://x.test", "/agent/x", "https://x.test/agent/x"},
      // The letter case of "/api" at the end of the base counts.
      {"https://x.test/API", "/api/x", "https://x.test/API/api/x"},
      // New's trimming makes "/api/" count as ending in "/api".
      {"https://x.test/api/", "/api/x", "https://x.test/api/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client::New(c.base, "k", "")->UrlFor(c.path), c.want) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace velmo::api
