// The attempt loop of http::Transport over the fake backend: which outcomes
// are tried again, stops, redirects and the headers they keep, the checks of
// headers. The system backends run the same loop (tests/api for them).

#include "http/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <tuple>

#include "common/mutex.h"
#include "http/fake_transport.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

Outcome Completed(int status) { return Outcome{.status = status, .body = {}, .error = {}, .attempts = 0}; }
Outcome Broken(int status, std::string error) {
  return Outcome{.status = status, .body = {}, .error = std::move(error), .attempts = 0};
}

TEST(ShouldRetryTest, FailuresButRefusalsAreTriedAgainWhileAttemptsRemain) {
  struct Case {
    Outcome outcome;
    bool retried;
  };
  const Case cases[] = {
      {Completed(200), false},
      {Completed(204), false},
      {Completed(299), false},
      // Refusals that a second try does not change.
      {Completed(400), false},
      {Completed(401), false},
      {Completed(403), false},
      {Completed(404), false},
      {Completed(405), false},
      {Completed(409), false},
      {Completed(410), false},
      {Completed(413), false},
      {Completed(422), false},
      {Completed(499), false},
      // Refusals that say "later".
      {Completed(408), true},
      {Completed(425), true},
      {Completed(429), true},
      // Everything else.
      {Completed(300), true},  // a 3xx without a place to go
      {Completed(307), true},
      {Completed(399), true},
      {Completed(500), true},
      {Completed(502), true},
      {Completed(503), true},
      {Completed(599), true},
      {Completed(100), true},
      {Broken(0, "Could not resolve host: p.test"), true},
      {Broken(0, "invalid value for header \"X-Api-Key\""), true},
      // A 4xx whose body broke off is a failure of the transfer.
      {Broken(404, "transfer closed with outstanding read data remaining"), true},
  };
  const RetryPolicy three{.attempts = 3, .pause = 0ms};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.outcome.status) + " " + c.outcome.error;
    EXPECT_EQ(ShouldRetry(c.outcome, three, 1), c.retried) << label;
    EXPECT_EQ(ShouldRetry(c.outcome, three, 2), c.retried) << label;
    EXPECT_FALSE(ShouldRetry(c.outcome, three, 3)) << label;
    EXPECT_FALSE(ShouldRetry(c.outcome, RetryPolicy{.attempts = 1, .pause = 0ms}, 1)) << label;
  }
}

// Hands a done callback's outcome to the test.
struct Delivered {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();

  Done Callback() {
    return [this](Outcome outcome) { promise.set_value(std::move(outcome)); };
  }
  // The outcome, or an outcome saying none came.
  Outcome Wait() {
    if (future.wait_for(10s) != std::future_status::ready) return Broken(-1, "no outcome within 10 s");
    return future.get();
  }
};

// Opens when the test says so: a handler that must not answer before the
// test has done something waits on it.
struct Gate {
  Mutex mu;
  CondVar cv{mu};
  bool open GUARDED_BY(mu) = false;
  int arrived GUARDED_BY(mu) = 0;

  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.SignalAll();
  }
  void Arrive() {
    MutexLock lock(mu);
    ++arrived;
    cv.SignalAll();
    while (!open) cv.Wait();
  }
  bool WaitForArrival(int n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    MutexLock lock(mu);
    while (arrived < n) {
      if (!cv.WaitUntil(end) && std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
  }
};

class TransportLoopTest : public ::testing::Test {
 protected:
  // Returns once the fake's loop thread has run every task posted before:
  // an exchange started now is answered only after them.
  void WaitForTheLoop() {
    fake_->Reply("GET", "https://barrier.test/", 200, "");
    Delivered delivered;
    fake_->Start(Get("https://barrier.test/"), RetryPolicy{}, delivered.Callback());
    ASSERT_TRUE(delivered.Wait().Succeeded());
  }

  static Exchange Get(std::string url, std::stop_token stop = {}) {
    return Exchange{.method = "GET",
                    .url = std::move(url),
                    .body = std::nullopt,
                    .headers = {{"X-Api-Key", "key"}, {"X-Organization-Id", "org"}, {"Accept", "x"}},
                    .timeout = 5s,
                    .bodyOnlyForStatus = std::nullopt,
                    .stop = std::move(stop)};
  }

  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
};

TEST_F(TransportLoopTest, AttemptsFollowTheRetryRule) {
  struct Case {
    int status;
    int attempts;
  };
  const Case cases[] = {{200, 1}, {401, 1}, {404, 1}, {409, 1}, {429, 3}, {408, 3}, {500, 3}, {503, 3}};
  for (const auto& c : cases) {
    const std::string url = "https://p.test/status/" + std::to_string(c.status);
    fake_->Reply("GET", url, c.status, "body");
    const Outcome outcome = fake_->Perform(Get(url), RetryPolicy{.attempts = 3, .pause = 1ms});
    EXPECT_EQ(outcome.status, c.status) << c.status;
    EXPECT_EQ(outcome.body, "body") << c.status;
    EXPECT_EQ(outcome.attempts, c.attempts) << c.status;
    EXPECT_EQ(fake_->RequestsTo(url).size(), static_cast<size_t>(c.attempts)) << c.status;
  }
  // A later attempt that succeeds ends the exchange.
  fake_->ReplyInTurn("GET", "https://p.test/flaky",
                     {Answer{.status = 0, .location = {}, .body = {}, .error = "Empty reply from server"},
                      Answer{.status = 200, .location = {}, .body = "fine", .error = {}}});
  const Outcome flaky = fake_->Perform(Get("https://p.test/flaky"), RetryPolicy{.attempts = 3, .pause = 1ms});
  EXPECT_TRUE(flaky.Succeeded()) << flaky.error;
  EXPECT_EQ(flaky.body, "fine");
  EXPECT_EQ(flaky.attempts, 2);
}

TEST_F(TransportLoopTest, AStopDuringThePauseEndsTheExchangeAtOnce) {
  // The pause is far longer than the test waits: only a loop that ends the
  // pause on the stop delivers the outcome.
  auto gate = std::make_shared<Gate>();
  gate->Open();
  fake_->On("GET", "https://p.test/down", [gate](const Request&) {
    gate->Arrive();
    return Answer{.status = 503, .location = {}, .body = "down", .error = {}};
  });
  std::stop_source source;
  Delivered delivered;
  fake_->Start(Get("https://p.test/down", source.get_token()), RetryPolicy{.attempts = 3, .pause = 1h},
               delivered.Callback());
  ASSERT_TRUE(gate->WaitForArrival(1));
  // The answer is in and the pause has begun once the loop is past it.
  WaitForTheLoop();
  source.request_stop();
  const Outcome outcome = delivered.Wait();
  EXPECT_EQ(outcome.error, Transport::kAbandoned);
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_TRUE(fake_->WaitUntilIdle(10s));
  EXPECT_EQ(fake_->RequestsTo("https://p.test/down").size(), 1u);
}

TEST_F(TransportLoopTest, NoAttemptStartsAfterAStop) {
  fake_->Reply("GET", "https://p.test/x", 200, "x");
  std::stop_source stopped;
  stopped.request_stop();
  Delivered before;
  fake_->Start(Get("https://p.test/x", stopped.get_token()), RetryPolicy{}, before.Callback());
  const Outcome none = before.Wait();
  EXPECT_EQ(none.error, Transport::kAbandoned);
  EXPECT_EQ(none.attempts, 0);

  // A stop while an attempt is under way: that attempt ends as it ends, and
  // no other follows although its answer would be tried again.
  auto gate = std::make_shared<Gate>();
  fake_->On("GET", "https://p.test/slow", [gate](const Request&) {
    gate->Arrive();
    return Answer{.status = 503, .location = {}, .body = "busy", .error = {}};
  });
  std::stop_source source;
  Delivered during;
  fake_->Start(Get("https://p.test/slow", source.get_token()), RetryPolicy{.attempts = 3, .pause = 1ms},
               during.Callback());
  ASSERT_TRUE(gate->WaitForArrival(1));
  source.request_stop();
  gate->Open();
  const Outcome last = during.Wait();
  EXPECT_EQ(last.status, 503);
  EXPECT_EQ(last.body, "busy");
  EXPECT_EQ(last.attempts, 1);
  EXPECT_TRUE(fake_->WaitUntilIdle(10s));
  EXPECT_EQ(fake_->RequestsTo("https://p.test/slow").size(), 1u);
  EXPECT_TRUE(fake_->RequestsTo("https://p.test/x").empty());
}

TEST_F(TransportLoopTest, PerformInsideACallbackFailsInsteadOfWaitingForItself) {
  fake_->Reply("GET", "https://p.test/a", 200, "a");
  std::promise<Outcome> nested;
  fake_->Start(Get("https://p.test/a"), RetryPolicy{}, [&](Outcome) {
    nested.set_value(fake_->Perform(Get("https://p.test/a"), RetryPolicy{}));
  });
  auto future = nested.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const Outcome got = future.get();
  EXPECT_EQ(got.error, "an HTTP transfer cannot wait on the transfer thread");
  EXPECT_EQ(got.attempts, 0);
}

TEST_F(TransportLoopTest, HeadersThatCannotBeSentFailEveryAttempt) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"X-Api-Key", "key\r\nX-Evil: 1", "invalid value for header \"X-Api-Key\""},
      {"X-Api-Key", std::string("a\0b", 3), "invalid value for header \"X-Api-Key\""},
      {"X-Api-Key", "del\x7f", "invalid value for header \"X-Api-Key\""},
      {"X Api", "v", "invalid header name \"X Api\""},
      {"X-Api:", "v", "invalid header name \"X-Api:\""},
      {"", "v", "invalid header name \"\""},
      {"X-Evil\r\nHost", "v", "invalid header name \"X-Evil\\r\\nHost\""},
      {"Caf\xC3\xA9", "v", "invalid header name \"Caf\xC3\xA9\""},
  };
  fake_->Reply("GET", "https://p.test/h", 200, "");
  for (const auto& c : cases) {
    Exchange exchange = Get("https://p.test/h");
    exchange.headers.emplace_back(c.name, c.value);
    const Outcome outcome = fake_->Perform(std::move(exchange), RetryPolicy{.attempts = 2, .pause = 1ms});
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.status, 0) << c.name;
    EXPECT_EQ(outcome.attempts, 2) << c.name;
  }
  EXPECT_TRUE(fake_->Requests().empty());

  // Tabs and empty values are fine; so is every token character in a name.
  Exchange fine = Get("https://p.test/h");
  fine.headers.emplace_back("X-Tab", "a\tb");
  fine.headers.emplace_back("X-Empty", "");
  fine.headers.emplace_back("!#$%&'*+-.^_`|~09azAZ", "v");
  const Outcome sent = fake_->Perform(std::move(fine), RetryPolicy{});
  EXPECT_TRUE(sent.Succeeded()) << sent.error;
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0].headers.size(), 6u);
}

TEST_F(TransportLoopTest, OnlyLoopbackAddressesGoDirect) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:8080/api", true},  {"http://LocalHost/api", true},     {"http://127.0.0.1:9/x", true},
      {"https://127.8.9.10/x", true},       {"http://[::1]:8080/x", true},      {"https://platform.test/x", false},
      {"http://localhost.evil.test/", false}, {"http://128.0.0.1/", false},     {"http://10.0.0.1/", false},
  };
  for (const auto& [url, direct] : cases) {
    fake_->Reply("GET", url, 200, "");
    ASSERT_TRUE(fake_->Perform(Get(url), RetryPolicy{}).Succeeded()) << url;
    const auto sent = fake_->RequestsTo(url);
    ASSERT_EQ(sent.size(), 1u) << url;
    EXPECT_EQ(sent[0].direct, direct) << url;
  }
}

// The names of the credential headers a request carried.
std::string CredentialsOf(const Request& request) {
  std::string out;
  for (const auto& [name, value] : request.headers) {
    if (name == "X-Api-Key" || name == "X-Organization-Id") out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

TEST_F(TransportLoopTest, RedirectsKeepCredentialsOnlyOnTheirOriginOrItsUpgrade) {
  struct Case {
    std::string from;
    std::string to;
    bool keeps;
  };
  const Case cases[] = {
      {"http://p.test/api/x", "https://p.test/api/x", true},            // port 80 to 443
      {"http://P.test:80/api/x", "https://p.test:443/api/y", true},
      {"http://p.test:8080/api/x", "https://p.test:8080/api/x", true},  // the same explicit port
      {"https://p.test/api/x", "https://p.test/api/y", true},           // the same origin
      {"http://p.test:8080/api/x", "https://p.test/api/x", false},      // another port
      {"http://p.test/api/x", "https://p.test:8443/api/x", false},
      {"http://p.test/api/x", "https://www.p.test/api/x", false},       // another host
      {"https://p.test/api/x", "https://other.test/api/x", false},
      {"http://p.test/api/x", "http://p.test:81/api/x", false},
  };
  for (const auto& c : cases) {
    fake_->Redirect("GET", c.from, 301, c.to);
    fake_->Reply("GET", c.to, 200, "landed");
    const Outcome outcome = fake_->Perform(Get(c.from), RetryPolicy{});
    EXPECT_EQ(outcome.body, "landed") << c.from << " -> " << c.to << ": " << outcome.error;
    const auto landed = fake_->RequestsTo(c.to);
    ASSERT_FALSE(landed.empty()) << c.to;
    EXPECT_EQ(CredentialsOf(landed.back()), c.keeps ? "X-Api-Key,X-Organization-Id" : "") << c.from << " -> " << c.to;
    // The other headers always go along.
    EXPECT_NE(std::find(landed.back().headers.begin(), landed.back().headers.end(),
                        std::pair<std::string, std::string>("Accept", "x")),
              landed.back().headers.end());
  }

  // Once left behind, they stay behind, back on the first origin too.
  fake_->Redirect("GET", "https://p.test/away", 302, "https://cdn.test/hop");
  fake_->Redirect("GET", "https://cdn.test/hop", 302, "https://p.test/home");
  fake_->Reply("GET", "https://p.test/home", 200, "home");
  ASSERT_TRUE(fake_->Perform(Get("https://p.test/away"), RetryPolicy{}).Succeeded());
  EXPECT_EQ(CredentialsOf(fake_->RequestsTo("https://p.test/home").at(0)), "");
}

TEST_F(TransportLoopTest, RedirectFromHttpsToHttpIsRefused) {
  struct Case {
    std::string method;
    std::string from;
    int status;
    std::string location;
    std::string refused;  // the URL named in the error
  };
  const Case cases[] = {
      {"GET", "https://p.test/api/setup/catalog", 302, "http://p.test/api/setup/catalog",
       "http://p.test/api/setup/catalog"},
      {"POST", "https://p.test/api/keys", 307, "http://p.test/api/keys", "http://p.test/api/keys"},
      {"POST", "https://p.test/api/hooks", 308, "HTTP://elsewhere.test:8080/k?x=1", "HTTP://elsewhere.test:8080/k?x=1"},
      {"GET", "https://scripts.test/a.sh", 301, "//scripts.test/b.sh", "https://scripts.test/b.sh"},  // stays https
  };
  for (const auto& c : cases) {
    fake_->Redirect(c.method, c.from, c.status, c.location);
    Exchange exchange = Get(c.from);
    exchange.method = c.method;
    if (c.method == "POST") exchange.body = R"({"secret":"s3cret"})";
    const Outcome outcome = fake_->Perform(std::move(exchange), RetryPolicy{.attempts = 3, .pause = 1ms});
    if (c.refused.starts_with("https:")) {
      // Not a downgrade: followed (and answered 404 by the fake).
      EXPECT_EQ(outcome.status, 404) << c.location;
      continue;
    }
    EXPECT_EQ(outcome.error, "redirect from https to http refused: " + c.refused) << c.location;
    EXPECT_EQ(outcome.status, 0) << c.location;
    // Not tried again, and nothing went out in clear.
    EXPECT_EQ(outcome.attempts, 1) << c.location;
    EXPECT_EQ(fake_->RequestsTo(c.from).size(), 1u) << c.location;
    for (const auto& r : fake_->Requests()) EXPECT_FALSE(r.url.starts_with("http:")) << r.url;
  }
  // A chain that turns to http later is refused at that step.
  fake_->Redirect("GET", "http://q.test/a", 301, "https://q.test/b");
  fake_->Redirect("GET", "https://q.test/b", 302, "http://q.test/c");
  const Outcome chain = fake_->Perform(Get("http://q.test/a"), RetryPolicy{.attempts = 1, .pause = 0ms});
  EXPECT_EQ(chain.error, "redirect from https to http refused: http://q.test/c");
  EXPECT_TRUE(fake_->RequestsTo("http://q.test/c").empty());
}

TEST_F(TransportLoopTest, RedirectsChangeTheMethodAndStopAfterTen) {
  fake_->Redirect("POST", "https://p.test/form", 303, "/result");
  fake_->Reply("GET", "https://p.test/result", 200, "seen");
  Exchange post = Get("https://p.test/form");
  post.method = "POST";
  post.body = "a=1";
  const Outcome seen = fake_->Perform(std::move(post), RetryPolicy{});
  EXPECT_EQ(seen.body, "seen") << seen.error;
  const auto followed = fake_->RequestsTo("https://p.test/result");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].method, "GET");
  EXPECT_FALSE(followed[0].body.has_value());

  fake_->Redirect("GET", "https://p.test/loop", 302, "/loop");
  const Outcome loop = fake_->Perform(Get("https://p.test/loop"), RetryPolicy{.attempts = 2, .pause = 1ms});
  EXPECT_EQ(loop.error, "Maximum (10) redirects followed");
  EXPECT_EQ(loop.attempts, 2);
  EXPECT_EQ(fake_->RequestsTo("https://p.test/loop").size(), 2u * 11u);
}

TEST_F(TransportLoopTest, ABodyOnlyForOneStatusIsNotKeptForOthers) {
  fake_->Reply("GET", "https://s.test/ok.sh", 200, "echo ok");
  fake_->Reply("GET", "https://s.test/made.sh", 201, "made");
  for (const auto& [url, status, body] :
       {std::tuple<std::string, int, std::string>{"https://s.test/ok.sh", 200, "echo ok"},
        {"https://s.test/made.sh", 201, ""}}) {
    Exchange exchange = Get(url);
    exchange.bodyOnlyForStatus = 200;
    const Outcome outcome = fake_->Perform(std::move(exchange), RetryPolicy{.attempts = 1, .pause = 0ms});
    EXPECT_TRUE(outcome.Completed()) << url;
    EXPECT_EQ(outcome.status, status) << url;
    EXPECT_EQ(outcome.body, body) << url;
  }
}

}  // namespace
}  // namespace velmo::http
