// The connect handler called in-process, so that the connection it keeps on
// the Server can be looked at: the five fields, the kept client's
// organization id, and the lock that must not be held while fetching.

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

TEST_F(ConnectStateTest, KeepsTheFiveFieldsTogether) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogA));
  ASSERT_EQ(Connect(platform_.Origin() + "/", "  key-A \t"), 200) << lastReply_;
  {
    std::lock_guard lock(srv_.mu);
    EXPECT_EQ(srv_.apiBase, platform_.Base());  // normalised
    EXPECT_EQ(srv_.apiKey, "key-A");           // trimmed
    ASSERT_NE(srv_.client, nullptr);
    EXPECT_EQ(srv_.client->base, platform_.Base());
    EXPECT_EQ(srv_.client->apiKey, "key-A");
    EXPECT_EQ(srv_.client->orgId, "org-A");  // the catalog's, unlike the probe's
    ASSERT_NE(srv_.cat, nullptr);
    ASSERT_EQ(srv_.cat->features.size(), 1u);
    EXPECT_EQ(srv_.cat->features[0].id, "a");
    EXPECT_EQ(srv_.cat->context.tenantId, "ten-A");
    EXPECT_EQ(srv_.catRaw, std::string(kCatalogA));
  }
  const auto keptA = srv_.client;

  // A failed connect changes nothing.
  platform_.Reply("GET", "/api/setup/catalog", 200, R"({"features":[{"id":1}]})");
  ASSERT_EQ(Connect(platform_.Base(), "key-X"), 502) << lastReply_;
  {
    std::lock_guard lock(srv_.mu);
    EXPECT_EQ(srv_.client, keptA);
    EXPECT_EQ(srv_.apiKey, "key-A");
    EXPECT_EQ(srv_.catRaw, std::string(kCatalogA));
    EXPECT_EQ(srv_.cat->features[0].id, "a");
  }

  // The next good one replaces all of them.
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogB));
  ASSERT_EQ(Connect(platform_.Base(), "key-B"), 200) << lastReply_;
  {
    std::lock_guard lock(srv_.mu);
    EXPECT_NE(srv_.client, keptA);
    EXPECT_EQ(srv_.client->orgId, "org-B");
    EXPECT_EQ(srv_.client->apiKey, "key-B");
    EXPECT_EQ(srv_.apiKey, "key-B");
    EXPECT_EQ(srv_.cat->features.size(), 2u);
    EXPECT_EQ(srv_.catRaw, std::string(kCatalogB));  // bytes as sent, white space included
  }
  // The kept client of the first connect is unchanged for whoever holds it.
  EXPECT_EQ(keptA->orgId, "org-A");

  // Every probe went out without an organization id.
  const auto probes = platform_.RequestsTo("/api/setup/catalog");
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& p : probes) EXPECT_FALSE(p.HasHeader("X-Organization-Id"));
}

TEST_F(ConnectStateTest, NoLockIsHeldWhileFetching) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogA));
  std::unique_lock held(srv_.mu);
  auto connect = std::async(std::launch::async, [&] { return Connect(platform_.Base(), "k"); });
  // The fetch reaches the platform although the test holds the server lock.
  EXPECT_TRUE(platform_.WaitForRequests("/api/setup/catalog", 1, 10s));
  held.unlock();
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connect.get(), 200);
}

}  // namespace
}  // namespace velmo::server
