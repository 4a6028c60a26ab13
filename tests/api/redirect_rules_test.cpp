// The redirect rules hold for every kind of request the wizard makes: the
// catalog, an API step, a script download, a step report and the write-back,
// each made by its own caller over the fake transport (which runs the
// system's attempt loop).

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/catalog.h"
#include "http/fake_transport.h"
#include "steps/api_step.h"
#include "steps/download.h"
#include "support/collected_output.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

struct Kind {
  std::string name;
  std::string method;
  std::string path;  // below the base
  // Makes the request as the wizard does; the error, or "" on success.
  std::function<std::string(const api::Client& client, const std::shared_ptr<http::FakeTransport>& transport,
                            const std::string& url)>
      make;
};

std::string ErrorOf(const Status& status) { return status ? "" : status.error().message; }
template <class T>
std::string ErrorOf(const Result<T>& result) {
  return result ? "" : result.error().message;
}

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kKinds = {
      {"catalog", "GET", "/setup/catalog",
       [](const api::Client& client, const auto&, const std::string&) { return ErrorOf(client.Get("setup/catalog")); }},
      {"API step", "POST", "/demo/keys",
       [](const api::Client& client, const auto&, const std::string&) {
         testing::CollectedOutput output;
         const catalog::Step step{.id = "s", .label = "S", .kind = "api", .apiRoute = "demo/keys",
                                  .apiBodyTemplate = {{"password", "s3cret"}}};
         return ErrorOf(steps::RunApiStep(step, {}, &client, output));
       }},
      {"download", "GET", "/scripts/a.sh",
       [](const api::Client&, const auto& transport, const std::string& url) {
         return ErrorOf(steps::Download(url, steps::DownloadOptions{.timeout = 5s, .transport = transport}));
       }},
      {"step report", "POST", "/setup/run-log",
       [](const api::Client& client, const auto&, const std::string&) {
         std::promise<std::string> error;
         client.PostInBackground("setup/run-log", nlohmann::json{{"status", "started"}},
                                 [&error](Result<std::string> r) { error.set_value(ErrorOf(r)); });
         auto future = error.get_future();
         if (future.wait_for(10s) != std::future_status::ready) return std::string("no outcome");
         return future.get();
       }},
      {"write-back", "POST", "/setup/apply-result",
       [](const api::Client& client, const auto&, const std::string&) {
         return ErrorOf(client.Post("setup/apply-result", nlohmann::json{{"featureId", "f"}}));
       }},
  };
  return kKinds;
}

std::shared_ptr<const api::Client> NewClient(const std::string& base,
                                             const std::shared_ptr<http::FakeTransport>& transport) {
  return api::Client::New(base, "key-1", "org-1",
                          api::Options{.retryPause = 1ms, .timeout = 5s, .attempts = 3, .transport = transport});
}

TEST(RedirectRulesTest, NoRequestFollowsARedirectFromHttpsToHttp) {
  for (const auto& kind : Kinds()) {
    auto transport = std::make_shared<http::FakeTransport>();
    const std::string from = "https://p.test/api" + kind.path;
    const std::string to = "http://p.test/api" + kind.path;
    transport->Redirect(kind.method, from, 302, to);
    transport->Reply(kind.method, to, 200, "{}");

    const std::string error = kind.make(*NewClient("https://p.test/api", transport), transport, from);
    EXPECT_NE(error.find("redirect from https to http refused: " + to), std::string::npos) << kind.name << ": " << error;
    // Tried once: a refused redirect does not change with a second try.
    EXPECT_EQ(transport->RequestsTo(from).size(), 1u) << kind.name;
    EXPECT_TRUE(transport->RequestsTo(to).empty()) << kind.name;
  }
}

TEST(RedirectRulesTest, AMoveToHttpsOnTheSameHostKeepsTheCredentials) {
  for (const auto& kind : Kinds()) {
    auto transport = std::make_shared<http::FakeTransport>();
    const std::string from = "http://p.test/api" + kind.path;
    const std::string to = "https://p.test/api" + kind.path;
    transport->Redirect(kind.method, from, 308, to);
    transport->Reply(kind.method, to, 200, "{}");

    EXPECT_EQ(kind.make(*NewClient("http://p.test/api", transport), transport, from), "") << kind.name;
    const auto landed = transport->RequestsTo(to);
    ASSERT_EQ(landed.size(), 1u) << kind.name;
    if (kind.name == "download") continue;  // it sends no credentials anywhere
    const auto& headers = landed[0].headers;
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("X-Api-Key", "key-1")),
              headers.end())
        << kind.name;
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("X-Organization-Id", "org-1")),
              headers.end())
        << kind.name;
  }
}

}  // namespace
}  // namespace velmo
