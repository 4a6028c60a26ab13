// The platform client against an in-process fake platform: what goes over the
// wire, how answers map to results, attempts and pauses, and the background
// path used for step reports.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.h"
#include "common/json_text.h"
#include "support/os.h"
#include "support/fake_platform.h"
#include "support/packed_text.h"

namespace velmo::api {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Gzip;
using testing::kOnWindows;
using testing::RecordedRequest;

Options Fast() { return Options{.retryPause = 20ms, .timeout = 5000ms, .attempts = 3}; }

size_t HeaderCount(const RecordedRequest& r, const std::string& name) { return r.headers.count(name); }

// What the fake platform's handlers wait on when an answer must come late:
// they answer when the test opens it (at the latest when the test ends), so
// that the client's time limit, not the machine's speed, decides.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 120s, [&] { return open; });
  }
};

// Opens the latch when the test ends, so that no handler keeps the fake
// platform from stopping.
struct OpenAtEnd {
  std::shared_ptr<Latch> latch;
  ~OpenAtEnd() { latch->Open(); }
};

class ClientTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Client> NewClient(std::string key = "key-1", std::string org = "",
                                          Options options = Fast()) {
    return Client::New(platform_.Base(), std::move(key), std::move(org), options);
  }

  // Answers with each status of the list in turn, then with the last one.
  void ReplyInTurn(const std::string& method, const std::string& path, std::vector<std::pair<int, std::string>> turns) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    platform_.On(method, path, [turns, count](const httplib::Request&, httplib::Response& res) {
      const size_t n = std::min(count->fetch_add(1), turns.size() - 1);
      res.status = turns[n].first;
      res.set_content(turns[n].second, "application/json");
    });
  }

  FakePlatform platform_{64};
};

TEST_F(ClientTransportTest, HeadersOfGetAndPost) {
  platform_.Reply("GET", "/api/setup/catalog", 200, "{}");
  platform_.Reply("POST", "/api/setup/run-log", 200, "");
  ASSERT_TRUE(NewClient("key-1", "")->Get("setup/catalog"));
  ASSERT_TRUE(NewClient("key-2", "org-7")->Post("setup/run-log", nlohmann::json{{"b", "<&>"}, {"a", 1}}));

  const auto requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Ours, plus what libcurl (WinHTTP: Connection too) and the fake's HTTP
  // library add on their own.
  std::set<std::string> allowed = {"X-Api-Key",   "Content-Type", "X-Organization-Id", "Host",
                                   "User-Agent",  "Accept-Encoding", "Content-Length",
                                   "REMOTE_ADDR", "REMOTE_PORT",  "LOCAL_ADDR",        "LOCAL_PORT"};
  if (kOnWindows) allowed.insert("Connection");
  for (const auto& r : requests) {
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.contains(name)) << r.method << " sent " << name;
    EXPECT_EQ(HeaderCount(r, "X-Api-Key"), 1u) << r.method;
    EXPECT_EQ(HeaderCount(r, "Content-Type"), 1u) << r.method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.method;
    EXPECT_NE(r.Header("Accept-Encoding").find("gzip"), std::string::npos) << r.method;
  }

  const RecordedRequest& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/setup/catalog");
  EXPECT_EQ(get.Header("X-Api-Key"), "key-1");
  EXPECT_FALSE(get.HasHeader("X-Organization-Id"));
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.HasHeader("Content-Length") && get.Header("Content-Length") != "0");

  const RecordedRequest& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/setup/run-log");
  EXPECT_EQ(post.Header("X-Api-Key"), "key-2");
  EXPECT_EQ(HeaderCount(post, "X-Organization-Id"), 1u);
  EXPECT_EQ(post.Header("X-Organization-Id"), "org-7");
  EXPECT_EQ(post.body, R"({"a":1,"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(post.Header("Content-Length"), std::to_string(post.body.size()));
}

TEST_F(ClientTransportTest, OneExchangeMapsStatusToResult) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the body, or the error text
  };
  const std::vector<Case> cases = {
      {200, R"({"features":[]})", true, R"({"features":[]})"},
      {201, "made", true, "made"},
      {204, "", true, ""},
      {299, "edge", true, "edge"},
      {300, "choices", false, "HTTP 300: choices"},
      {302, "no location", false, "HTTP 302: no location"},
      {401, R"({"error":"bad key"})", false, R"(HTTP 401: {"error":"bad key"})"},
      {404, "", false, "HTTP 404: "},
      // The whole body, neither trimmed nor cut.
      {500, "  line one\nline two  \n", false, "HTTP 500:   line one\nline two  \n"},
      {503, std::string(100000, 'x'), false, "HTTP 503: " + std::string(100000, 'x')},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    const std::string path = "/api/status/" + std::to_string(c.status);
    platform_.Reply("GET", path, c.status, c.body, "text/plain");
    const auto got = client->RequestOnce("GET", platform_.Origin() + path, std::nullopt);
    ASSERT_EQ(got.has_value(), c.ok) << c.status;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.status;
  }
  // One exchange is one request: RequestOnce() never retries.
  EXPECT_EQ(platform_.Requests().size(), cases.size());
}

TEST_F(ClientTransportTest, RefusalsAreNotTriedAgain) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid API key"})"},
      {403, "forbidden"},
      {404, "no route"},
      {422, "no"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    const std::string path = "/api/refused/" + std::to_string(c.status);
    platform_.Reply("GET", path, c.status, c.body);
    const auto got = client->Get(path);
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().message,
              "GET " + path + " failed after 1 attempt: HTTP " + std::to_string(c.status) + ": " + c.body);
    EXPECT_EQ(platform_.RequestsTo(path).size(), 1u) << c.status;
  }
  platform_.Reply("POST", "/api/setup/apply-result", 422, "no");
  const auto post = client->Post("setup/apply-result", nlohmann::json::object());
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message, "POST setup/apply-result failed after 1 attempt: HTTP 422: no");
  EXPECT_EQ(platform_.RequestsTo("/api/setup/apply-result").size(), 1u);
}

TEST_F(ClientTransportTest, ServerErrorsAreTriedThreeTimesWithRealPauses) {
  platform_.Reply("GET", "/api/setup/catalog", 503, R"({"error":"busy"})");
  const auto got = Client::New(platform_.Base(), "key", "")->Get("setup/catalog");

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, R"(GET setup/catalog failed after 3 attempts: HTTP 503: {"error":"busy"})");
  const auto requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[1].at - requests[0].at, 2s);
  EXPECT_GE(requests[2].at - requests[1].at, 2s);
}

TEST_F(ClientTransportTest, ErrorNamesThePathAsGiven) {
  platform_.Reply("GET", "/api/agent/x", 500, "down");
  auto client = NewClient();

  const auto get = client->Get("/api/agent/x");  // URL .../api/agent/x
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, "GET /api/agent/x failed after 3 attempts: HTTP 500: down");
  EXPECT_EQ(platform_.RequestsTo("/api/agent/x").size(), 3u);
}

// The system transport's loop: a stop ends the pause before the next attempt
// at once, and no attempt follows. The pause is far longer than the test
// waits, so only a loop that ends it on the stop delivers the outcome.
TEST_F(ClientTransportTest, AStopEndsThePauseAndNoAttemptFollows) {
  platform_.Reply("POST", "/api/down", 503, "down");
  std::stop_source source;
  std::promise<http::Outcome> delivered;
  http::SystemTransport()->Start(
      http::Exchange{.method = "POST",
                     .url = platform_.Base() + "/down",
                     .body = "{}",
                     .headers = {{"Content-Type", "application/json"}},
                     .timeout = 10s,
                     .bodyOnlyForStatus = std::nullopt,
                     .stop = source.get_token()},
      http::RetryPolicy{.attempts = 3, .pause = 1h},
      [&delivered](http::Outcome outcome) { delivered.set_value(std::move(outcome)); });
  ASSERT_TRUE(platform_.WaitForRequests("/api/down", 1, 10s));
  source.request_stop();
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // The stop came in the pause (the usual case) or while the first answer
  // was still on its way (then that answer is the outcome).
  const http::Outcome outcome = future.get();
  if (outcome.Completed()) {
    EXPECT_EQ(outcome.status, 503);
  } else {
    EXPECT_EQ(outcome.error, http::Transport::kAbandoned);
  }
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_EQ(platform_.RequestsTo("/api/down").size(), 1u);
}

TEST_F(ClientTransportTest, LaterAttemptSucceeds) {
  ReplyInTurn("GET", "/api/setup/catalog", {{502, "bad gateway"}, {200, "second"}});
  const auto got = NewClient()->Get("setup/catalog");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(platform_.Requests().size(), 2u);
}

TEST_F(ClientTransportTest, PostIsSentAgainWithTheSameBody) {
  ReplyInTurn("POST", "/api/setup/run-log", {{500, "oops"}, {503, "busy"}, {200, "done"}});
  const nlohmann::json body = {{"featureId", "f1"}, {"status", "started"}, {"message", ""}, {"stepId", "s1"}};
  const auto got = NewClient()->Post("setup/run-log", body);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "done");
  const auto requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.body, R"({"featureId":"f1","message":"","status":"started","stepId":"s1"})");
}

TEST_F(ClientTransportTest, TimeOutIsRetriedThenSucceeds) {
  // The first attempt gets no answer until the second has arrived, which
  // answers at once: the client's time limit decides, however slow the
  // machine is.
  auto latch = std::make_shared<Latch>();
  const OpenAtEnd openAtEnd{latch};
  auto count = std::make_shared<std::atomic<int>>(0);
  platform_.On("POST", "/api/step", [count, latch](const httplib::Request&, httplib::Response& res) {
    if (count->fetch_add(1) == 0) {
      latch->Wait();
    } else {
      latch->Open();
    }
    res.set_content("late but fine", "text/plain");
  });
  Options options = Fast();
  options.timeout = 3000ms;
  const auto got = NewClient("k", "", options)->Post("/step", nlohmann::json{{"x", "1"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "late but fine");
  const auto requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(ClientTransportTest, TimeOutCoversTheBody) {
  // Headers and a first chunk at once, the rest only when the test ends; and
  // an answer that comes only then. The limit is far above what the first
  // chunk needs to arrive on a loaded machine under a sanitizer.
  auto latch = std::make_shared<Latch>();
  const OpenAtEnd openAtEnd{latch};
  platform_.On("GET", "/api/slow-body", [latch](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [latch](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("partial", 7);
        return true;
      }
      latch->Wait();
      sink.done();
      return true;
    });
  });
  platform_.On("GET", "/api/slow-head", [latch](const httplib::Request&, httplib::Response& res) {
    latch->Wait();
    res.set_content("too late", "text/plain");
  });
  Options options = Fast();
  options.timeout = 2000ms;
  auto client = NewClient("k", "", options);

  const auto body = client->Get("slow-body");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message.starts_with("GET slow-body failed after 3 attempts: read response: "))
      << body.error().message;
  EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;

  const auto head = client->Get("slow-head");
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("GET slow-head failed after 3 attempts: ")) << head.error().message;
  EXPECT_EQ(head.error().message.find("read response"), std::string::npos) << head.error().message;
  EXPECT_NE(head.error().message.find("timed out"), std::string::npos) << head.error().message;
  EXPECT_EQ(platform_.RequestsTo("/api/slow-body").size(), 3u);
  EXPECT_EQ(platform_.RequestsTo("/api/slow-head").size(), 3u);
}

TEST_F(ClientTransportTest, RedirectsAreFollowed) {
  platform_.On("GET", "/api/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/api/new");
    res.set_content("moved", "text/plain");
  });
  platform_.Reply("GET", "/api/new", 200, "fresh");
  const auto got = NewClient("key-9")->Get("old");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "fresh");
  const auto followed = platform_.RequestsTo("/api/new");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].Header("X-Api-Key"), "key-9");
}

TEST_F(ClientTransportTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  // The same host on another port is another origin: the key and the
  // organization stay behind, the rest of the request goes on. Back on the
  // first origin the request stays without them.
  FakePlatform other(4);
  platform_.On("POST", "/api/away", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.Base() + "/landing");
  });
  other.On("POST", "/api/landing", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", platform_.Base() + "/home");
  });
  platform_.Reply("POST", "/api/home", 200, "home");
  const auto got = NewClient("secret-key", "org-7")->Post("away", nlohmann::json{{"a", 1}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "home");

  const auto first = platform_.RequestsTo("/api/away");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("X-Api-Key"), "secret-key");
  EXPECT_EQ(first[0].Header("X-Organization-Id"), "org-7");
  for (const auto& requests : {other.RequestsTo("/api/landing"), platform_.RequestsTo("/api/home")}) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].HasHeader("X-Api-Key"));
    EXPECT_FALSE(requests[0].HasHeader("X-Organization-Id"));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"a":1})");  // 307 and 308 keep method and body
  }
  EXPECT_EQ(other.Requests().size(), 1u);
}

TEST_F(ClientTransportTest, RedirectsThatNeverReachSuccessFail) {
  // A chain that ends in a 3xx with nowhere to go: that status is the cause.
  for (int i = 1; i <= 2; ++i) {
    platform_.On("GET", "/api/hop" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/api/hop" + std::to_string(i + 1));
      res.set_content("the body of a hop is not part of the answer", "text/plain");
    });
  }
  platform_.Reply("GET", "/api/hop3", 307, "stuck here", "text/plain");
  // A loop: stopped after 10 redirects.
  platform_.On("GET", "/api/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/api/loop");
  });
  auto client = NewClient();

  const auto chain = client->Get("hop1");
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message, "GET hop1 failed after 3 attempts: HTTP 307: stuck here");
  EXPECT_EQ(platform_.RequestsTo("/api/hop1").size(), 3u);
  EXPECT_EQ(platform_.RequestsTo("/api/hop3").size(), 3u);

  const auto loop = client->Get("loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().message.starts_with("GET loop failed after 3 attempts: ")) << loop.error().message;
  EXPECT_NE(loop.error().message.find("redirect"), std::string::npos) << loop.error().message;
  EXPECT_EQ(platform_.RequestsTo("/api/loop").size(), 3u * 11u);  // the first request and 10 redirects, 3 times
}

TEST_F(ClientTransportTest, CompressedReplyArrivesDecoded) {
  std::string text = R"({"features":[)";
  for (int i = 0; i < 200; ++i) text += R"({"id":"feature-)" + std::to_string(i) + R"("},)";
  text += R"({"id":"last"}]})";
  const std::string packed = Gzip(text);
  ASSERT_LT(packed.size(), text.size() / 4);
  platform_.On("GET", "/api/setup/catalog", [packed](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // A type the fake's library would not compress a second time.
    res.set_content(packed, "application/octet-stream");
  });
  const auto got = NewClient()->Get("setup/catalog");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, text);
}

// A reply longer than the ceiling is refused: at a Content-Length that says
// so before any of the body is read (the body never comes, so waiting for it
// would end in the time limit instead), or as soon as the body, inflated,
// passes it; and it is not tried again. One at the ceiling is taken whole.
TEST_F(ClientTransportTest, RepliesPastTheCeilingAreRefusedAndNotTriedAgain) {
  constexpr uint64_t kLimit = 1000;
  auto latch = std::make_shared<Latch>();
  const OpenAtEnd openAtEnd{latch};
  struct Case {
    std::string name;
    FakePlatform::Handler handler;
    bool refused;
  };
  const Case cases[] = {
      {"declared one byte too long, never sent",
       [latch](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(kLimit + 1, "application/json", [latch](size_t, size_t, httplib::DataSink&) {
           latch->Wait();
           return false;
         });
       },
       true},
      // Twice the ceiling before the stall: Wine's WinHTTP was seen to hand
      // over a chunk only once the next one has arrived.
      {"chunked, passing the ceiling and then stalling",
       [latch](const httplib::Request&, httplib::Response& res) {
         auto sent = std::make_shared<int>(0);
         res.set_chunked_content_provider("application/octet-stream", [latch, sent](size_t, httplib::DataSink& sink) {
           if (*sent < 4) {
             ++*sent;
             const std::string piece(600, 'x');
             return sink.write(piece.data(), piece.size());
           }
           latch->Wait();
           return false;
         });
       },
       true},
      {"small when packed, past the ceiling inflated",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_header("Content-Encoding", "gzip");
         res.set_content(Gzip(std::string(5000, 'a')), "application/octet-stream");
       },
       true},
      {"exactly at the ceiling",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(std::string(kLimit, 'b'), "application/octet-stream");
       },
       false},
  };
  Options options = Fast();
  options.timeout = 20s;
  options.maxReplyBytes = kLimit;
  for (const auto& c : cases) {
    platform_.ClearRequests();
    platform_.On("GET", "/api/setup/catalog", c.handler);
    const auto started = std::chrono::steady_clock::now();
    const auto got = NewClient("key-1", "", options)->Get("setup/catalog");
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.refused) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->size(), kLimit) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, "GET setup/catalog failed after 1 attempt: reply too large: more than 1000 bytes")
        << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::kTooLarge) << c.name;
    EXPECT_EQ(platform_.RequestsTo("/api/setup/catalog").size(), 1u) << c.name;
    EXPECT_LT(took, 10s) << c.name << ": the refusal waited for the body";
  }
}

TEST_F(ClientTransportTest, RequestsThatCannotBeMadeFailEveryAttempt) {
  struct Case {
    std::string base;
    std::string key;
    std::string wantCause;  // empty: whatever the transport says
  };
  int closedPort = 0;
  {
    FakePlatform gone(1);
    closedPort = gone.Port();
  }
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api", "k", ""},
      {"ftp://127.0.0.1/api", "k", ""},
      {"http://[::1/api", "k", ""},
      // A key that would split the request is refused before sending.
      {platform_.Base(), "key\r\nX-Evil: 1", "invalid value for header \"X-Api-Key\""},
  };
  const std::string prefix = "GET setup/catalog failed after 3 attempts: ";
  for (const auto& c : cases) {
    const auto got = Client::New(c.base, c.key, "", Fast())->Get("setup/catalog");
    ASSERT_FALSE(got) << c.base;
    const std::string& text = got.error().message;
    ASSERT_TRUE(text.starts_with(prefix)) << c.base << ": " << text;
    const std::string cause = text.substr(prefix.size());
    if (!c.wantCause.empty()) {
      EXPECT_EQ(cause, c.wantCause) << c.base;
    }
    EXPECT_FALSE(cause.empty()) << c.base;
    EXPECT_FALSE(cause.starts_with("HTTP ")) << c.base << ": " << text;
    std::cout << "  " << c.base << " -> " << cause << "\n";
  }
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(ClientTransportTest, BackgroundPostReportsOnce) {
  platform_.Reply("POST", "/api/setup/run-log", 200, "noted");
  ReplyInTurn("POST", "/api/setup/apply-result", {{500, "down"}});
  auto client = NewClient("k", "org-1");

  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::string>> got;
  };
  auto outcomes = std::make_shared<Outcomes>();
  // Held by the callbacks alone: once it is gone, the client has let go of
  // both and cannot call either again.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  {
    auto record = [outcomes, token](Result<std::string> r) {
      std::lock_guard lock(outcomes->mu);
      outcomes->got.push_back(std::move(r));
      outcomes->cv.notify_all();
    };
    client->PostInBackground("setup/run-log", nlohmann::json{{"status", "started"}}, record);
    client->PostInBackground("setup/apply-result", nlohmann::json{{"featureId", "f"}}, record);
  }
  token.reset();

  std::unique_lock lock(outcomes->mu);
  ASSERT_TRUE(outcomes->cv.wait_for(lock, 10s, [&] { return outcomes->got.size() == 2; }));
  std::vector<std::string> texts;
  for (const auto& r : outcomes->got) texts.push_back(r ? "ok: " + *r : "error: " + r.error().message);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "error: POST setup/apply-result failed after 3 attempts: HTTP 500: down",
                       "ok: noted",
                   }));
  lock.unlock();
  // No callback comes twice: once the client has let go of both callbacks,
  // neither was called again.
  for (int i = 0; i < 1000 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held.expired()) << "the client still holds a callback it has called";
  EXPECT_EQ(outcomes->got.size(), 2u);

  const auto reports = platform_.RequestsTo("/api/setup/run-log");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"status":"started"})");
  EXPECT_EQ(reports[0].Header("X-Organization-Id"), "org-1");
  EXPECT_EQ(reports[0].Header("Content-Type"), "application/json");
  const auto writeBacks = platform_.RequestsTo("/api/setup/apply-result");
  ASSERT_EQ(writeBacks.size(), 3u);
  for (const auto& r : writeBacks) EXPECT_EQ(r.body, R"({"featureId":"f"})");
}

TEST_F(ClientTransportTest, ManyCallsAreInFlightAtOnce) {
  // Every request waits until all of them have arrived: only a client that
  // runs them all at the same time gets "ok" answers. (The limits are far
  // above what a loaded machine under a sanitizer needs.)
  constexpr int kBlocking = 12;
  constexpr int kBackground = 28;
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  FakePlatform wide(kBlocking + kBackground + 8);
  wide.On("POST", "/api/setup/run-log", [barrier](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(barrier->mu);
    ++barrier->arrived;
    barrier->cv.notify_all();
    const bool all = barrier->cv.wait_for(lock, 60s, [&] { return barrier->arrived >= kBlocking + kBackground; });
    res.status = all ? 200 : 500;
    res.set_content(all ? "ok" : "not all at once", "text/plain");
  });
  Options once = Fast();
  once.attempts = 1;
  once.timeout = 90s;
  auto client = Client::New(wide.Base(), "k", "", once);

  // Shared with the callbacks, which must not outlive what they touch.
  struct Tally {
    std::atomic<int> succeeded{0};
    std::atomic<int> remaining{kBackground};
    std::promise<void> allDone;
  };
  auto tally = std::make_shared<Tally>();
  auto allDone = tally->allDone.get_future();
  for (int i = 0; i < kBackground; ++i) {
    client->PostInBackground("setup/run-log", nlohmann::json{{"n", i}}, [tally](Result<std::string> r) {
      if (r && *r == "ok") tally->succeeded.fetch_add(1);
      if (tally->remaining.fetch_sub(1) == 1) tally->allDone.set_value();
    });
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < kBlocking; ++i) {
    callers.emplace_back([client, tally, i] {
      const auto r = client->Post("setup/run-log", nlohmann::json{{"blocking", i}});
      if (r && *r == "ok") tally->succeeded.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(allDone.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(tally->succeeded.load(), kBlocking + kBackground);
}

TEST_F(ClientTransportTest, BlockingCallInsideCallbackFailsInsteadOfHanging) {
  platform_.Reply("POST", "/api/setup/run-log", 200, "");
  platform_.Reply("GET", "/api/setup/catalog", 200, "{}");
  auto client = NewClient();
  std::promise<Result<std::string>> nested;
  client->PostInBackground("setup/run-log", nlohmann::json::object(),
                           [&](Result<std::string>) { nested.set_value(client->Get("setup/catalog")); });
  auto future = nested.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto got = future.get();
  ASSERT_FALSE(got);
  // No attempt was made: the text says so.
  EXPECT_EQ(got.error().message, "GET setup/catalog: an HTTP transfer cannot wait on the transfer thread");
}

}  // namespace
}  // namespace velmo::api
