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
    srv.HandleConnect(req, res);
    lastReply = res.body;
    return res.status;
  }

  testing::FakePlatform platform;
  Server srv{nullptr, "/nonexistent", LocalAccess("0123456789abcdef", 1)};
  std::string lastReply;
};

TEST_F(ConnectStateTest, KeepsTheFiveFieldsTogether) {
  platform.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogA));
  ASSERT_EQ(Connect(platform.origin() + "/", "  key-A \t"), 200) << lastReply;
  {
    std::lock_guard lock(srv.mu);
    EXPECT_EQ(srv.apiBase, platform.base());  // normalised
    EXPECT_EQ(srv.apiKey, "key-A");           // trimmed
    ASSERT_NE(srv.client, nullptr);
    EXPECT_EQ(srv.client->Base, platform.base());
    EXPECT_EQ(srv.client->ApiKey, "key-A");
    EXPECT_EQ(srv.client->OrgId, "org-A");  // the catalog's, unlike the probe's
    ASSERT_NE(srv.cat, nullptr);
    ASSERT_EQ(srv.cat->Features.size(), 1u);
    EXPECT_EQ(srv.cat->Features[0].ID, "a");
    EXPECT_EQ(srv.cat->context.TenantID, "ten-A");
    EXPECT_EQ(srv.catRaw, std::string(kCatalogA));
  }
  const auto keptA = srv.client;

  // A failed connect changes nothing.
  platform.Reply("GET", "/api/setup/catalog", 200, R"({"features":[{"id":1}]})");
  ASSERT_EQ(Connect(platform.base(), "key-X"), 502) << lastReply;
  {
    std::lock_guard lock(srv.mu);
    EXPECT_EQ(srv.client, keptA);
    EXPECT_EQ(srv.apiKey, "key-A");
    EXPECT_EQ(srv.catRaw, std::string(kCatalogA));
    EXPECT_EQ(srv.cat->Features[0].ID, "a");
  }

  // The next good one replaces all of them.
  platform.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogB));
  ASSERT_EQ(Connect(platform.base(), "key-B"), 200) << lastReply;
  {
    std::lock_guard lock(srv.mu);
    EXPECT_NE(srv.client, keptA);
    EXPECT_EQ(srv.client->OrgId, "org-B");
    EXPECT_EQ(srv.client->ApiKey, "key-B");
    EXPECT_EQ(srv.apiKey, "key-B");
    EXPECT_EQ(srv.cat->Features.size(), 2u);
    EXPECT_EQ(srv.catRaw, std::string(kCatalogB));  // bytes as sent, white space included
  }
  // The kept client of the first connect is unchanged for whoever holds it.
  EXPECT_EQ(keptA->OrgId, "org-A");

  // Every probe went out without an organization id.
  const auto probes = platform.RequestsTo("/api/setup/catalog");
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& p : probes) EXPECT_FALSE(p.hasHeader("X-Organization-Id"));
}

TEST_F(ConnectStateTest, NoLockIsHeldWhileFetching) {
  platform.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalogA));
  std::unique_lock held(srv.mu);
  auto connect = std::async(std::launch::async, [&] { return Connect(platform.base(), "k"); });
  // The fetch reaches the platform although the test holds the server lock.
  EXPECT_TRUE(platform.WaitForRequests("/api/setup/catalog", 1, 10s));
  held.unlock();
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connect.get(), 200);
}

}  // namespace
}  // namespace velmo::server
