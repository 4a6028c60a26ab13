// The connect handler called in-process, so that the connection it keeps on
// the Server can be looked at: the client, the decoded catalog and its text
// replaced together, the kept client's organization id, and the lock that
// must not be held while fetching.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/catalog.h"
#include "server/server.h"
#include "support/fake_platform.h"

namespace velmo::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCatalogA =
    R"({"context":{"organizationId":"org-A","tenantId":"ten-A"},"features":[{"id":"a","steps":[{"id":"s"}]}]})";
constexpr std::string_view kCatalogB = R"( {"features":[{"id":"b1"},{"id":"b2"}],"context":{"organizationId":"org-B"}} )";

class ConnectStateTest : public ::testing::Test {
 protected:
  int Connect(const std::string& base, const std::string& key) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/local/connect";
    req.body = nlohmann::json{{"apiBase", base}, {"apiKey", key}}.dump();
    httplib::Response res;
    srv_.HandleConnect(req, res);
    lastReply_ = res.body;
    return res.status;
  }

  testing::FakePlatform platform_;
  Server srv_{nullptr, "/nonexistent", LocalAccess("0123456789abcdef", 1)};
  std::string lastReply_;
};

TEST_F(ConnectStateTest, KeepsClientCatalogAndTextTogether) {
  EXPECT_EQ(srv_.CurrentConnection(), nullptr);
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogA));
  ASSERT_EQ(Connect(platform_.Origin() + "/", "  key-A \t"), 200) << lastReply_;
  const auto a = srv_.CurrentConnection();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->client, nullptr);
  EXPECT_EQ(a->client->Base(), platform_.Base());  // normalised
  EXPECT_EQ(a->client->ApiKey(), "key-A");         // trimmed
  EXPECT_EQ(a->client->OrgId(), "org-A");          // the catalog's, unlike the probe's
  ASSERT_EQ(a->catalog.features.size(), 1u);
  EXPECT_EQ(a->catalog.features[0].id, "a");
  EXPECT_EQ(a->catalog.context.tenantId, "ten-A");
  EXPECT_EQ(a->catalogText, kCatalogA);

  // A failed connect changes nothing.
  platform_.Reply("GET", "/api/setup/catalog", 200, R"({"features":[{"id":1}]})");
  ASSERT_EQ(Connect(platform_.Base(), "key-X"), 502) << lastReply_;
  EXPECT_EQ(srv_.CurrentConnection(), a);

  // The next good one replaces all of it.
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogB));
  ASSERT_EQ(Connect(platform_.Base(), "key-B"), 200) << lastReply_;
  const auto b = srv_.CurrentConnection();
  ASSERT_NE(b, a);
  EXPECT_EQ(b->client->OrgId(), "org-B");
  EXPECT_EQ(b->client->ApiKey(), "key-B");
  EXPECT_EQ(b->catalog.features.size(), 2u);
  EXPECT_EQ(b->catalogText, kCatalogB);  // bytes as sent, white space included
  // The first connection is unchanged for whoever still holds it.
  EXPECT_EQ(a->client->OrgId(), "org-A");
  EXPECT_EQ(a->catalogText, kCatalogA);

  // Every probe went out without an organization id.
  const auto probes = platform_.RequestsTo("/api/setup/catalog");
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& p : probes) EXPECT_FALSE(p.HasHeader("X-Organization-Id"));
}

TEST_F(ConnectStateTest, NoLockIsHeldWhileFetching) {
  std::promise<void> release;
  auto released = release.get_future().share();
  platform_.On("GET", "/api/setup/catalog", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(30s);
    res.set_content(std::string(kCatalogA), "application/json");
  });
  auto connect = std::async(std::launch::async, [&] { return Connect(platform_.Base(), "k"); });
  ASSERT_TRUE(platform_.WaitForRequests("/api/setup/catalog", 1, 10s));
  // The fetch is under way; the server's lock is free all the same.
  auto look = std::async(std::launch::async, [&] { return srv_.CurrentConnection(); });
  EXPECT_EQ(look.wait_for(10s), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connect.get(), 200);
  EXPECT_NE(srv_.CurrentConnection(), nullptr);
}

}  // namespace
}  // namespace velmo::server
