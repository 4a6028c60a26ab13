// What a hostile or broken local client can make the real program hold:
// request bodies, request heads, and connections that never finish.

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <thread>

#include "support/os.h"
#include "support/raw_connection.h"
#include "support/wizard_process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_ = WizardProcess::Start({.tmpDir = tmp_.Path()});
    ASSERT_GT(wizard_->Port(), 0) << wizard_->Stderr();
  }

  std::string Head(const std::string& requestLine, const std::string& extra = "", bool withToken = true) const {
    std::string head = requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(wizard_->Port()) + "\r\n";
    if (withToken) head += "X-Velmo-Token: " + wizard_->Token() + "\r\n";
    return head + extra + "\r\n";
  }

  ScopedTempDir tmp_;
  std::unique_ptr<WizardProcess> wizard_;
};

TEST_F(ServerLimitsTest, LargeBodiesAreRefusedWithoutBeingRead) {
  const int port = wizard_->Port();
  const uint64_t before = MemoryOf(wizard_->Pid()).current;
  constexpr uint64_t kDeclared = 100 * kMiB;
  const std::string length = fmt::format("Content-Length: {}\r\n", kDeclared);
  struct Case {
    std::string head;
    int status;
    std::string body;  // "" when not checked
  };
  // The run and connect endpoints refuse at once; the page and refused
  // requests leave the body unread.
  const Case cases[] = {
      {Head("POST /local/run HTTP/1.1", length), 413, "{\"error\":\"request too large\"}\n"},
      {Head("POST /local/connect HTTP/1.1", length), 413, "{\"error\":\"request too large\"}\n"},
      {Head("POST /local/run HTTP/1.1", length, false), 403, ""},
      {Head("POST / HTTP/1.1", length, false), 200, ""},
  };
  for (int i = 0; i < 100; ++i) {
    const Case& c = cases[static_cast<size_t>(i) % std::size(cases)];
    const std::string answer = SendDeclaredBody(port, c.head, kDeclared);
    ASSERT_EQ(StatusOf(answer), c.status) << "request " << i << ": " << answer.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(answer), c.body);
    }
  }
  // The memory the requests left behind, where the system tells (Windows has
  // no /proc; the answers above are checked there all the same).
  if (!kOnWindows) {
    const Memory after = MemoryOf(wizard_->Pid());
    ASSERT_GT(after.peak, 0u);
    std::cout << "resident memory before " << before / kMiB << " MiB, after " << after.current / kMiB
              << " MiB, peak " << after.peak / kMiB << " MiB\n";
    if (!kSanitized) {
      EXPECT_LT(after.peak, 64 * kMiB);
    }
    // Sanitizers add their own memory; the growth is what the requests caused.
    EXPECT_LT(after.current - std::min(after.current, before), 32 * kMiB);
  }

  // A body within the limit still reaches its handler.
  auto http = wizard_->Http();
  std::string padded(512 * 1024, ' ');
  padded.append("{\"featureId\":\"none\"}");
  auto res = http->Post("/local/run", padded, "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 413);
  EXPECT_NE(res->body.find("error"), std::string::npos);
}

TEST_F(ServerLimitsTest, BodyChecksComeAfterTheAccessChecksAndFollowTheDeclaredForm) {
  const int port = wizard_->Port();
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::string portText = std::to_string(port);
  const Case cases[] = {
      {"foreign host", "POST /local/run HTTP/1.1\r\nHost: evil.example:" + portText + "\r\nContent-Length: 999999999\r\n\r\n", 403},
      {"two lengths", Head("POST /local/run HTTP/1.1", "Content-Length: 2\r\nContent-Length: 20\r\n"), 400},
      {"no number", Head("POST /local/run HTTP/1.1", "Content-Length: 12abc\r\n"), 400},
      {"beyond 64 bits", Head("POST /local/run HTTP/1.1", "Content-Length: 99999999999999999999999\r\n"), 413},
      {"compressed", Head("POST /local/run HTTP/1.1", "Content-Length: 10\r\nContent-Encoding: gzip\r\n"), 415},
      {"just above the limit", Head("POST /local/connect HTTP/1.1", "Content-Length: 1048577\r\n"), 413},
      {"two hosts", Head("GET / HTTP/1.1", "Host: 127.0.0.1:" + portText + "\r\n"), 400},
      {"two hosts, the second foreign", Head("GET /local/catalog HTTP/1.1", "Host: evil.example\r\n"), 400},
      {"two hosts, one in lower case", Head("POST /local/run HTTP/1.1", "host: 127.0.0.1:" + portText + "\r\n"
                                            "Content-Length: 2\r\n"), 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    const auto answer = conn.ReadAnswer(20s);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(StatusOf(*answer), c.status) << c.name << ": " << *answer;
  }

  // A chunked body is cut off at the limit rather than read whole, and
  // refused as a declared length above it is; one within the limit reaches
  // its handler, and broken framing is a bad request.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 * 1024, std::string(256 * 1024, ' '));
  struct ChunkedCase {
    std::string name;
    std::string path;
    std::vector<std::string> pieces;  // sent one after another until an answer comes
    int status;
    std::string body;
  };
  const ChunkedCase chunkedCases[] = {
      {"above the limit", "/local/run", std::vector<std::string>(8, chunk), 413,
       "{\"error\":\"request too large\"}\n"},
      {"above the limit, connect", "/local/connect", std::vector<std::string>(8, chunk), 413,
       "{\"error\":\"request too large\"}\n"},
      {"within the limit", "/local/run", {"14\r\n{\"featureId\":\"none\"}\r\n", "0\r\n\r\n"}, 409,
       "{\"error\":\"not connected\"}\n"},
      {"broken framing", "/local/run", {"zz\r\n{}\r\n0\r\n\r\n"}, 400, ""},
  };
  for (const auto& c : chunkedCases) {
    RawConnection chunked(port);
    ASSERT_TRUE(chunked.Send(Head("POST " + c.path + " HTTP/1.1", "Transfer-Encoding: chunked\r\n"))) << c.name;
    for (const auto& piece : c.pieces) {
      if (chunked.Readable(0ms) || !chunked.Send(piece)) break;
    }
    const auto answer = chunked.ReadAnswer(20s);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(StatusOf(*answer), c.status) << c.name << ": " << *answer;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(*answer), c.body) << c.name;
    }
  }
}

TEST_F(ServerLimitsTest, OversizedHeadsAreRefused) {
  const int port = wizard_->Port();
  std::string manyLines;
  for (int i = 0; i < 20000; ++i) manyLines += fmt::format("X-Pad-{}: v\r\n", i);
  std::string longLines;
  for (int i = 0; i < 20; ++i) longLines += fmt::format("X-Long-{}: {}\r\n", i, std::string(4000, 'a'));
  std::string hundred;  // with Host and the token: 100 header lines
  for (int i = 0; i < 98; ++i) hundred += fmt::format("X-H-{}: v\r\n", i);
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"20,000 header lines", Head("GET /local/run/status?id=run-1 HTTP/1.1", manyLines), 431},
      {"80 KB of headers", Head("GET /local/run/status?id=run-1 HTTP/1.1", longLines), 431},
      {"101 header lines", Head("GET /local/run/status?id=run-1 HTTP/1.1", hundred + "X-One-More: v\r\n"), 431},
      {"100 header lines", Head("GET /local/run/status?id=run-1 HTTP/1.1", hundred), 404},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.IsOpen());
    conn.Send(c.head);  // the server may stop reading before the end
    const auto answer = conn.ReadAnswer(20s);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(StatusOf(*answer), c.status) << c.name << ": " << answer->substr(0, 300);
    if (c.status == 431) {
      EXPECT_EQ(BodyOf(*answer), "{\"error\":\"request header fields too large\"}\n");
    }
  }
  // The wizard still answers.
  auto res = wizard_->Http()->Get("/local/catalog");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
}

TEST_F(ServerLimitsTest, SlowAndIdleClientsDoNotLockTheOperatorOut) {
  const int port = wizard_->Port();
  // 100 connections that never send anything and 100 that send a header line
  // every half second and never finish their request.
  std::vector<RawConnection> idle;
  std::vector<RawConnection> slow;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().IsOpen());
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().IsOpen());
    ASSERT_TRUE(slow.back().Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
  }
  // Stopped and joined however the test ends.
  struct Trickle {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Trickle() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } trickle;
  trickle.thread = std::thread([&] {
    for (int line = 0; !trickle.stop; ++line) {
      for (auto& c : slow) c.Send(fmt::format("X-Slow-{}: v\r\n", line));
      for (int i = 0; i < 50 && !trickle.stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });

  // The operator's tab asks for the run's status, several times; each answer
  // must come while all 200 connections stay open. (The one-second figure is
  // measured by bench/server_limits_bench; the margin here holds under
  // sanitizers on a loaded machine.)
  auto http = wizard_->Http();
  http->set_connection_timeout(20);
  http->set_read_timeout(20);
  for (int i = 0; i < 5; ++i) {
    auto res = http->Get("/local/run/status?id=run-1");
    ASSERT_TRUE(res) << "request " << i << " was not answered";
    EXPECT_EQ(res->status, 404);
  }
  trickle.stop = true;
  trickle.thread.join();
  int closed = 0;
  for (auto& c : idle) closed += c.PeerClosed();
  for (auto& c : slow) closed += c.PeerClosed();
  EXPECT_EQ(closed, 0) << "the server dropped connections to make room";
}

}  // namespace
}  // namespace velmo::testing
