// /local/connect and /local/catalog on the real program, against the fake
// platform: statuses and replies byte for byte.

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/json_read.h"
#include "page/program_settings.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/raw_connection.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;

  bool operator==(const Reply&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << r.status << " [" << r.contentType << "] " << ::testing::PrintToString(r.body);
  }
};

std::string ConnectBody(const std::string& base, const std::string& key) {
  return nlohmann::json{{"apiBase", base}, {"apiKey", key}}.dump();
}

// A catalog as a platform might send it: indented, members in no particular
// order, numbers written in their own ways, and text that must not reach an
// HTML page unescaped. \xE2\x80\xA8 and \xE2\x80\xA9 are U+2028 and U+2029.
constexpr std::string_view kCatalog =
    "{\n"
    "  \"zeta\": 1.50,\n"
    "  \"features\": [ { \"id\": \"f<1>\", \"name\": \"A & B\", \"icon\": \"\xE2\x9A\x99\xEF\xB8\x8F\",\n"
    "                  \"estMinutes\": 1e3, \"steps\": [ ] } ],\n"
    "  \"context\" : { \"organizationId\": \"org-1\" },\n"
    "  \"note\": \"line\xE2\x80\xA8sep\xE2\x80\xA9" "end \\u00e9 \\\"q\\\" </script>\"\n"
    "}\n";
// The same value compacted, markup characters and separators escaped,
// everything else (member order, number text, other escapes) as sent.
constexpr std::string_view kCatalogInReply =
    R"({"zeta":1.50,"features":[{"id":"f\u003c1\u003e","name":"A \u0026 B","icon":")"
    "\xE2\x9A\x99\xEF\xB8\x8F"
    R"(","estMinutes":1e3,"steps":[]}],"context":{"organizationId":"org-1"},)"
    R"("note":"line\u2028sep\u2029end \u00e9 \"q\" \u003c/script\u003e"})";

class ConnectEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WizardProcess::Options options;
    options.tmpDir = tmp_.Path();
    wizard_ = WizardProcess::Start(options);
    ASSERT_NE(wizard_->Port(), 0) << wizard_->Stderr();
    http_ = wizard_->Http();
  }

  static Reply From(const httplib::Result& res) {
    if (!res) return Reply{-1, "", httplib::to_string(res.error())};
    return Reply{res->status, res->get_header_value("Content-Type"), res->body};
  }
  Reply Connect(const std::string& body) { return From(http_->Post("/local/connect", body, "application/json")); }
  Reply Catalog() { return From(http_->Get("/local/catalog")); }
  static Reply Json(int status, std::string body) { return Reply{status, "application/json", std::move(body) + "\n"}; }
  static Reply Raw(std::string_view body) { return Reply{200, "application/json", std::string(body)}; }

  ScopedTempDir tmp_;
  FakePlatform platform_;
  std::unique_ptr<WizardProcess> wizard_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(ConnectEndpointTest, CatalogBeforeAnyConnectIsRefused) {
  EXPECT_EQ(Catalog(), Json(409, R"({"error":"not connected"})"));
}

TEST_F(ConnectEndpointTest, ConnectRepliesWithTheCatalogAndKeepsItsBytes) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), " key-1 ")),
            Json(200, R"({"catalog":)" + std::string(kCatalogInReply) + R"(,"ok":true})"));
  // Exactly as the platform sent it: no escaping, no added line feed.
  EXPECT_EQ(Catalog(), Raw(kCatalog));

  const auto probes = platform_.RequestsTo("/api/setup/catalog");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "GET");
  EXPECT_EQ(probes[0].Header("X-Api-Key"), "key-1");
  EXPECT_EQ(probes[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(probes[0].HasHeader("X-Organization-Id"));
}

TEST_F(ConnectEndpointTest, RequestBodies) {
  platform_.Reply("GET", "/api/setup/catalog", 200, R"({"features":[]})");
  const std::string ok = R"({"catalog":{"features":[]},"ok":true})";
  const std::string base = platform_.Base();
  const Reply keyRequired = Json(400, R"({"error":"API key is required"})");
  const Reply badRequest = Json(400, R"({"error":"bad request"})");
  struct Case {
    std::string body;
    Reply want;
    std::string keySent;  // what the platform receives; "" for no request at all
  };
  const std::vector<Case> cases = {
      {R"({"APIBASE":")" + base + R"(","APIKEY":"upper"})", Json(200, ok), "upper"},
      {R"({"apibase":")" + base + R"(","apikey":"lower"})", Json(200, ok), "lower"},
      {ConnectBody(base, "trailing") + " and then {some text", Json(200, ok), "trailing"},
      {R"({"apiBase":")" + base + R"(","apiKey":"k2","apiBase2":5,"extra":[null]})", Json(200, ok), "k2"},
      // A repeated name: every occurrence is examined, null undoes nothing.
      {R"({"apiBase":")" + base + R"(","apiKey":"k3","apiKey":null})", Json(200, ok), "k3"},
      {R"({"apiBase":")" + base + R"(","apiKey":5,"apiKey":"k4"})", badRequest, ""},
      {ConnectBody(base, "    "), keyRequired, ""},
      {ConnectBody(base, "\t\n\u00a0"), keyRequired, ""},
      {R"({"apiBase":")" + base + R"("})", keyRequired, ""},
      {R"({"apiBase":")" + base + R"(","apiKey":null})", keyRequired, ""},
      {"null", keyRequired, ""},
      {"", badRequest, ""},
      {"apiKey=k", badRequest, ""},
      {R"({"apiBase":")" + base + R"(","apiKey":42})", badRequest, ""},
      {R"({"apiBase":false,"apiKey":"k"})", badRequest, ""},
      {R"(["k"])", badRequest, ""},
      {R"({"apiKey":"k")", badRequest, ""},
  };
  for (const auto& c : cases) {
    platform_.ClearRequests();
    EXPECT_EQ(Connect(c.body), c.want) << c.body;
    const auto probes = platform_.Requests();
    if (c.keySent.empty()) {
      EXPECT_TRUE(probes.empty()) << c.body;
    } else {
      ASSERT_EQ(probes.size(), 1u) << c.body;
      EXPECT_EQ(probes[0].Header("X-Api-Key"), c.keySent) << c.body;
    }
  }
}

TEST_F(ConnectEndpointTest, BaseIsNormalised) {
  const std::string origin = platform_.Origin();
  struct Case {
    std::string base;
    std::string path;  // where the platform receives the catalog request
  };
  const std::vector<Case> cases = {
      {origin + "/api", "/api/setup/catalog"},
      {" \t" + origin + "/api\n ", "/api/setup/catalog"},
      {origin, "/api/setup/catalog"},
      {origin + "/", "/api/setup/catalog"},
      {origin + "///", "/api/setup/catalog"},
      {origin + "/x/api", "/x/api/setup/catalog"},
      {origin + "/api/", "/api/setup/catalog"},
      {origin + "/x/api//", "/x/api/setup/catalog"},
      {origin + "/API", "/API/api/setup/catalog"},
  };
  for (const auto& c : cases) platform_.Reply("GET", c.path, 200, "{}");
  for (const auto& c : cases) {
    platform_.ClearRequests();
    EXPECT_EQ(Connect(ConnectBody(c.base, "k")), Json(200, R"({"catalog":{},"ok":true})")) << c.base;
    const auto probes = platform_.Requests();
    ASSERT_EQ(probes.size(), 1u) << c.base;
    EXPECT_EQ(probes[0].target, c.path) << c.base;
  }
}

// A refused key or a missing catalog is not asked for again; a platform
// that is down is, twice more, 2 s apart. Either way the earlier connection
// stays.
TEST_F(ConnectEndpointTest, RefusalsFailAtOnceAndServerErrorsAfterThreeAttempts) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  ASSERT_EQ(Connect(ConnectBody(platform_.Base(), "good")).status, 200);

  struct Case {
    int status;
    std::string body;
    std::string attempts;
    size_t requests;
    std::string reason;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid API key"})", "1 attempt", 1, "refused-key"},
      {404, "no route", "1 attempt", 1, "not-found"},
      {503, "down for maintenance", "3 attempts", 3, "platform-error"},
  };
  for (const auto& c : cases) {
    platform_.ClearRequests();
    platform_.Reply("GET", "/api/setup/catalog", c.status, c.body);
    const Reply reply = Connect(ConnectBody(platform_.Base(), "bad"));
    EXPECT_EQ(reply, Json(401, nlohmann::json{{"error", "Could not connect / authenticate: GET setup/catalog failed after " +
                                                            c.attempts + ": HTTP " + std::to_string(c.status) + ": " +
                                                            c.body},
                                                        {"platformStatus", c.status},
                                                        {"reason", c.reason}}
                                   .dump()))
        << c.status;
    // The reply came after the last attempt: nothing more is on its way.
    EXPECT_EQ(platform_.Requests().size(), c.requests) << c.status;
    EXPECT_EQ(Catalog(), Raw(kCatalog)) << c.status;
  }
}

TEST_F(ConnectEndpointTest, RejectedDocumentsAre502AndChangeNothing) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  ASSERT_EQ(Connect(ConnectBody(platform_.Base(), "k")).status, 200);

  const std::string prefix = R"({"error":"Unexpected catalog response: )";
  const std::string reason = R"(,"reason":"not-a-catalog"})";
  struct Case {
    std::string document;
    Reply want;
  };
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><html><body>Sign in</body></html>",
       Json(502, prefix + R"(invalid JSON at byte 1: expected a value, got '\u003c'")" + reason)},
      {R"({"features":[{"steps":[{"optional":"true"}]}]})",
       Json(502, prefix + R"(features[0].steps[0].optional: expected boolean, got string")" + reason)},
      {R"({"features":[{"steps":[{"apiBodyTemplate":{"enabled":true}}]}]})",
       Json(502, prefix + R"(features[0].steps[0].apiBodyTemplate.enabled: expected string, got boolean")" + reason)},
      {"[]", Json(502, prefix + R"(top-level value: expected object, got array")" + reason)},
      {R"({"features":[]} {})", Json(502, prefix + R"(invalid JSON at byte 17: unexpected '{' after the value")" + reason)},
  };
  for (const auto& c : cases) {
    platform_.Reply("GET", "/api/setup/catalog", 200, c.document, "text/html");
    EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")), c.want) << c.document;
    // The first document stays, byte for byte.
    EXPECT_EQ(Catalog(), Raw(kCatalog)) << c.document;
  }
}

// A catalog longer than 32 MiB is refused with a 502 of its own reason: at a
// Content-Length that says so, before any of the body is read (here it never
// comes: waiting for it would end in the 60-second time limit), or as soon
// as a body without a length passes the ceiling. It is fetched once, not
// three times, and the catalog kept before stays.
TEST_F(ConnectEndpointTest, CatalogsPastTheCeilingAre502TooLarge) {
  constexpr size_t kCeiling = 33554432;
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  ASSERT_EQ(Connect(ConnectBody(platform_.Base(), "k")).status, 200);

  // A catalog of 33 MiB: a valid document, padded inside a string.
  std::string large = R"({"features":[],"pad":")";
  large.append(33u * 1024 * 1024, 'p').append("\"}");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  struct Case {
    std::string name;
    FakePlatform::Handler handler;
  };
  const std::vector<Case> cases = {
      {"33 MiB with its Content-Length",
       [large](const httplib::Request&, httplib::Response& res) { res.set_content(large, "application/json"); }},
      {"33 MiB in chunks",
       [large](const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/json", [large](size_t offset, httplib::DataSink& sink) {
           if (offset >= large.size()) {
             sink.done();
             return true;
           }
           return sink.write(large.data() + offset, std::min<size_t>(large.size() - offset, 256 * 1024));
         });
       }},
      {"declared over the ceiling, body never sent",
       [released](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(kCeiling + 1, "application/json", [released](size_t, size_t, httplib::DataSink&) {
           released.wait_for(std::chrono::seconds(90));
           return false;
         });
       }},
  };
  for (const auto& c : cases) {
    platform_.ClearRequests();
    platform_.On("GET", "/api/setup/catalog", c.handler);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")),
              Json(502, R"({"error":"catalog too large: more than 33554432 bytes","reason":"too-large"})"))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
    EXPECT_EQ(platform_.RequestsTo("/api/setup/catalog").size(), 1u) << c.name;
    EXPECT_EQ(Catalog(), Raw(kCatalog)) << c.name;
  }
  release->set_value();
}

// A connect that fails at the platform says why in "reason" (and
// "platformStatus" when the platform answered), beside the unchanged "error".
// The cases run at once: each waits through its three attempts.
TEST_F(ConnectEndpointTest, FailuresAtThePlatformNameTheirReason) {
  struct Case {
    int status;  // what the platform answers; 0: nobody listens
    std::string base;  // when set, the base to connect with instead of the platform's
    int replyStatus;
    std::string reason;
    int platformStatus;
  };
  const std::vector<Case> cases = {
      {403, "", 401, "refused-key", 403},
      {404, "", 401, "not-found", 404},
      {503, "", 401, "platform-error", 503},
      {409, "", 401, "http-status", 409},
      {0, "", 401, "unreachable", 0},
      {200, "ftp://127.0.0.1:9/api", 401, "bad-address", 0},
      {200, "", 502, "not-a-catalog", 0},
  };
  std::vector<std::unique_ptr<FakePlatform>> platforms;
  std::vector<std::string> bases;
  for (const auto& c : cases) {
    platforms.push_back(std::make_unique<FakePlatform>());
    platforms.back()->Reply("GET", "/api/setup/catalog", c.status, c.status == 200 ? "<html>" : "no", "text/html");
    bases.push_back(c.base.empty() ? platforms.back()->Base() : c.base);
  }
  // Nobody listens where a platform was.
  bases[4] = platforms[4]->Base();
  platforms[4].reset();

  std::vector<Reply> replies(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      auto http = wizard_->Http();
      http->set_read_timeout(60, 0);
      replies[i] = From(http->Post("/local/connect", ConnectBody(bases[i], "k"), "application/json"));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(replies[i].status, c.replyStatus) << c.reason << ": " << replies[i].body;
    const nlohmann::json body = nlohmann::json::parse(replies[i].body);
    EXPECT_EQ(body["reason"], c.reason) << replies[i].body;
    if (c.platformStatus != 0) {
      EXPECT_EQ(body["platformStatus"], c.platformStatus) << replies[i].body;
    } else {
      EXPECT_FALSE(body.contains("platformStatus")) << replies[i].body;
    }
    const std::string prefix = c.replyStatus == 401 ? "Could not connect / authenticate: " : "Unexpected catalog response: ";
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(prefix)) << replies[i].body;
    EXPECT_EQ(body.size(), c.platformStatus != 0 ? 3u : 2u) << replies[i].body;
  }
  // Other refusals stay as they were.
  EXPECT_EQ(Connect(ConnectBody("", "  ")), Json(400, R"({"error":"API key is required"})"));
  EXPECT_EQ(Connect("{"), Json(400, R"({"error":"bad request"})"));
}

TEST_F(ConnectEndpointTest, WhatStrictReadersRefuseIsAccepted) {
  // A platform that sends Windows-1252 text, escaped surrogates without
  // partners and numbers beyond a double's range, in members only the page
  // reads and in members the wizard reads; and a byte-order mark first.
  const std::string document =
      "\xEF\xBB\xBF{\"features\":[{\"id\":\"f1\",\"name\":\"Caf\xE9 \\ud800\",\"description\":\"caf\xE9 <b>\","
      "\"icon\":\"\\udc00\",\"estMinutes\":1e400,\"steps\":[{\"id\":\"s\",\"kind\":\"manual\","
      "\"manualInstructions\":\"\xFF\"}]}],\"x\":-1E+400}";
  platform_.Reply("GET", "/api/setup/catalog", 200, document);
  // Compacted for the page: the byte-order mark gone, invalid bytes as
  // \ufffd, escapes and numbers as sent.
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")),
            Json(200, R"({"catalog":{"features":[{"id":"f1","name":"Caf\ufffd \ud800","description":"caf\ufffd )"
                      R"(\u003cb\u003e","icon":"\udc00","estMinutes":1e400,"steps":[{"id":"s","kind":"manual",)"
                      R"("manualInstructions":"\ufffd"}]}],"x":-1E+400},"ok":true})"));
  // Kept byte for byte.
  EXPECT_EQ(Catalog(), Raw(document));

  // The feature runs; what the wizard read is shown as valid UTF-8.
  auto res = http_->Post("/local/run", R"({"featureId":"f1"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string status = WaitForRunEnd(*http_, "run-1");
  EXPECT_NE(status.find("\"output\":\"[manual step \xE2\x80\x94 operator action required]\\n\\ufffd\\n"),
            std::string::npos)
      << status;
}

TEST_F(ConnectEndpointTest, DeepCatalogIsRefusedAndTheWizardLives) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  ASSERT_EQ(Connect(ConnectBody(platform_.Base(), "k")).status, 200);

  // About 200 KB nesting arrays 100,000 deep in a member the wizard ignores.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"features":[]})";
  platform_.Reply("GET", "/api/setup/catalog", 200, deep);
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")),
            Json(502, fmt::format(R"({{"error":"Unexpected catalog response: invalid JSON at byte {}: nesting deeper )"
                                  R"(than {}","reason":"not-a-catalog"}})",
                                  6 + kMaxJsonDepth - 1, kMaxJsonDepth)));
  EXPECT_EQ(Catalog(), Raw(kCatalog));

  // The same nesting in request bodies is a bad request.
  const std::string deepConnect = R"({"apiKey":"k","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(Connect(deepConnect), Json(400, R"({"error":"bad request"})"));
  const std::string deepRun = R"({"featureId":"f<1>","variables":)" + std::string(100000, '[') +
                              std::string(100000, ']') + "}";
  EXPECT_EQ(From(http_->Post("/local/run", deepRun, "application/json")), Json(400, R"({"error":"bad request"})"));

  // Still serving, and still connected.
  EXPECT_EQ(Catalog(), Raw(kCatalog));
  platform_.Reply("GET", "/api/setup/catalog", 200, R"({"features":[]})");
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")), Json(200, R"({"catalog":{"features":[]},"ok":true})"));
}

TEST_F(ConnectEndpointTest, WideCatalogIsRead) {
  // 100,000 members in one object (how long reading takes is the benchmark's
  // concern, bench/json_read_bench.cpp); the wizard reads the feature's last
  // "id" and passes every member on to the page.
  std::string wide = R"({"features":[{"id":"first",)";
  std::string compact = wide;
  for (int i = 0; i < 100000; ++i) {
    wide += fmt::format("\"member{}\" : {} ,\n", i, i);
    compact += fmt::format("\"member{}\":{},", i, i);
  }
  wide += R"("id":"wide"}]})";
  compact += R"("id":"wide"}]})";
  // Served as bytes: with a JSON content type the fake platform would spend
  // seconds compressing it for the wizard, which asks for compression.
  platform_.Reply("GET", "/api/setup/catalog", 200, wide, "application/octet-stream");
  http_->set_read_timeout(120);
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")), Json(200, R"({"catalog":)" + compact + R"(,"ok":true})"));
  auto res = http_->Post("/local/run", R"({"featureId":"wide"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(ConnectEndpointTest, NullCatalogIsAccepted) {
  platform_.Reply("GET", "/api/setup/catalog", 200, "null");
  EXPECT_EQ(Connect(ConnectBody(platform_.Base(), "k")), Json(200, R"({"catalog":null,"ok":true})"));
  EXPECT_EQ(Catalog(), Raw("null"));
}

// The proxy settings of the environment carry the platform requests; with
// them, an empty base can be seen to go to the build's default platform
// without leaving this machine.
TEST(ConnectThroughProxyTest, EnvironmentProxyAndDefaultBase) {
  VELMO_SKIP_ON_WINDOWS("Wine's WinHTTP ignores a request's WINHTTP_OPTION_PROXY (a FIXME in Wine) and goes direct");
  ScopedTempDir tmp;
  FakePlatform proxy;
  WizardProcess::Options options;
  options.tmpDir = tmp.Path();
  options.env = {{"http_proxy", proxy.Origin()}, {"https_proxy", proxy.Origin()}, {"HTTPS_PROXY", proxy.Origin()},
                 {"all_proxy", ""},              {"ALL_PROXY", ""},              {"no_proxy", ""},
                 {"NO_PROXY", ""}};
  auto wizard = WizardProcess::Start(options);
  ASSERT_NE(wizard->Port(), 0) << wizard->Stderr();
  auto http = wizard->Http();

  // A plain-HTTP platform: the proxy gets the whole URL.
  proxy.Reply("GET", "http://platform.invalid/api/setup/catalog", 200, "{}");
  auto res = http->Post("/local/connect", ConnectBody("http://platform.invalid/api", "k"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "platform.invalid");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "k");

  // No base: the default, an HTTPS platform, reached through a tunnel that
  // this proxy refuses.
  proxy.ClearRequests();
  std::string host(page::DefaultApiBase());
  host = host.substr(host.find("://") + 3);
  host = host.substr(0, host.find('/'));
  if (host.find(':') == std::string::npos) host += ":443";
  res = http->Post("/local/connect", ConnectBody("", "k"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(res->body.starts_with(
      R"({"error":"Could not connect / authenticate: GET setup/catalog failed after 3 attempts: )"))
      << res->body;
  seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, host);
  }
}

// The demo build's page and service share one default base: the one its
// page's base field starts with, on the demo platform's port, is the one it
// connects to when the field is left empty. (The production build's default
// is checked through the proxy above; loopback addresses bypass proxies.)
TEST(ConnectDemoBuildTest, EmptyBaseIsThePagesDefault) {
  VELMO_SKIP_ON_WINDOWS("the demo build of the wizard is made with the demo platform, on Linux and macOS only");
  ScopedTempDir tmp;
  WizardProcess::Options options;
  options.program = SetupDemoProgram();
  options.tmpDir = tmp.Path();
  auto wizard = WizardProcess::Start(options);
  ASSERT_NE(wizard->Port(), 0) << wizard->Stderr();
  auto http = wizard->Http();

  auto page = http->Get("/");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m,
                                std::regex(R"re(defaultApiBase["']?\s*:\s*["']http://127\.0\.0\.1:(\d+)/api["'])re")))
      << "no demo platform address in the page";
  const int port = std::stoi(m[1]);

  // A demo platform of someone else's may hold the port; then this machine
  // cannot tell where the request went.
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(1);
  if (auto res = probe.Get("/"); res || res.error() != httplib::Error::Connection) {
    GTEST_SKIP() << "port " << port << " is in use";
  }
  FakePlatform platform(4, false, port);
  platform.Reply("GET", "/api/setup/catalog", 200, R"({"features":[]})");
  auto res = http->Post("/local/connect", ConnectBody("", "k"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const auto seen = platform.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/setup/catalog");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "k");
}

// A connect whose client leaves (the page's "Cancel" closes its request) ends
// its catalog request at once: as many abandoned connects as the wizard has
// workers leave it answering, and the platform's late answer is never taken.
TEST_F(ConnectEndpointTest, AnAbandonedConnectEndsAndChangesNothing) {
  platform_.Reply("GET", "/api/setup/catalog", 200, std::string(kCatalog));
  ASSERT_EQ(Connect(ConnectBody(platform_.Base(), "good")).status, 200);

  constexpr size_t kAbandoned = 16;
  // A platform that answers only once released, with another catalog.
  FakePlatform slow(kAbandoned + 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.On("GET", "/api/setup/catalog", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content(R"({"context":{"organizationId":"org-2"},"features":[]})", "application/json");
  });
  const std::string body = ConnectBody(slow.Base(), "other");
  const std::string request = fmt::format(
      "POST /local/connect HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Velmo-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      wizard_->Port(), wizard_->Token(), body.size(), body);
  {
    std::vector<RawConnection> clients;
    for (size_t i = 0; i < kAbandoned; ++i) {
      clients.emplace_back(wizard_->Port());
      ASSERT_TRUE(clients.back().Send(request)) << i;
    }
    ASSERT_TRUE(slow.WaitForRequests("/api/setup/catalog", kAbandoned, 30s));
  }  // every client leaves

  // Answered while the platform still has not: the connects no longer hold
  // the wizard's workers (they would for minutes, until the wizard gave up).
  http_->set_read_timeout(10, 0);
  EXPECT_EQ(Catalog(), Raw(kCatalog));
  release.set_value();
  // What the platform sends now goes nowhere; the connection stays.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Catalog(), Raw(kCatalog));
  EXPECT_EQ(slow.RequestsTo("/api/setup/catalog").size(), kAbandoned);
}

}  // namespace
}  // namespace velmo::testing
