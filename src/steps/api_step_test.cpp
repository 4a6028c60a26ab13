#include "steps/api_step.h"

#include <atomic>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <chrono>

#include "api/client.h"
#include "catalog/catalog.h"
#include "common/json_text.h"
#include "http/fake_transport.h"
#include "support/collected_output.h"

namespace velmo::steps {
namespace {

using namespace std::chrono_literals;

TEST(ApiBodyTest, BuildsStringsAndBooleans) {
  catalog::Step step;
  step.apiBodyTemplate = {
      {"name", "{{name}}"},     {"missing", "{{missing}}"}, {"on", "true"},      {"off", "{{off}}"},
      {"True", "True"},         {"upper", "FALSE"},         {"spaced", " true"}, {"one", "1"},
      {"{{x}}", "kept name"},   {"empty", ""},
  };
  const auto body = BuildApiBody(step, {{"name", "<Ada>"}, {"off", "false"}, {"x", "X"}});
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(EncodeJson(*body),
            R"({"True":"True","name":"\u003cAda\u003e","off":false,"on":true,"one":"1","spaced":" true",)"
            R"("upper":"FALSE","{{x}}":"kept name"})");
  catalog::Step none;
  EXPECT_EQ(EncodeJson(*BuildApiBody(none, {})), "{}");

  // A template that never finishes fails the body, naming the member.
  catalog::Step cyclic;
  cyclic.apiBodyTemplate = {{"ok", "x"}, {"loop", "{{a}}"}};
  const auto failed = BuildApiBody(cyclic, {{"a", "<{{a}}>"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "apiBodyTemplate \"loop\": template never finishes: stopped after 1000000 replacements");
}

class ApiStepTest : public ::testing::Test {
 protected:
  static constexpr const char* kRouteUrl = "https://p.test/api/demo/things";

  Status Run(const catalog::Step& step, const api::Client* client) { return RunApiStep(step, {}, client, output_); }

  std::shared_ptr<http::FakeTransport> transport_ = std::make_shared<http::FakeTransport>();
  std::shared_ptr<const api::Client> client_ = api::Client::New(
      "https://p.test/api", "k", "org", api::Options{.retryPause = 1ms, .timeout = 5s, .attempts = 3, .transport = transport_});
  testing::CollectedOutput output_;
  catalog::Step step_{.id = "s", .label = "S", .kind = "api", .apiRoute = "demo/things"};
};

TEST_F(ApiStepTest, KeepsTheStringIdentifiersOfAnObjectReply) {
  transport_->Reply("POST", kRouteUrl, 200,
                    R"({"id":"a","id":"b","key":"","apiKey":7,"webhookUrl":"https://h","name":"n"})");
  ASSERT_TRUE(Run(step_, client_.get()));
  EXPECT_EQ(output_.Text(),
            "POST /api/demo/things\n"
            R"({"id":"a","id":"b","key":"","apiKey":7,"webhookUrl":"https://h","name":"n"})"
            "\n");
  // The last "id" counts; empty and non-string members are not results.
  EXPECT_EQ(output_.Results(), (std::map<std::string, std::string>{{"id", "b"}, {"webhookUrl", "https://h"}}));
}

TEST_F(ApiStepTest, RepliesThatAreNotObjectsYieldNoResults) {
  for (const char* reply : {"[1]", "\"text\"", "not json", ""}) {
    testing::CollectedOutput output;
    transport_->Reply("POST", kRouteUrl, 201, reply);
    ASSERT_TRUE(RunApiStep(step_, {}, client_.get(), output)) << reply;
    EXPECT_EQ(output.Text(), std::string("POST /api/demo/things\n") + reply + "\n");
    EXPECT_TRUE(output.Results().empty()) << reply;
  }
}

TEST_F(ApiStepTest, Failures) {
  // A refusal is not tried again; a server error is, up to three times.
  struct Case {
    int status;
    std::string error;
    size_t requests;
  };
  const Case cases[] = {
      {409, "POST demo/things failed after 1 attempt: HTTP 409: exists", 1},
      {503, "POST demo/things failed after 3 attempts: HTTP 503: exists", 3},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    testing::CollectedOutput output;
    transport_->Reply("POST", kRouteUrl, c.status, "exists");
    const Status rejected = RunApiStep(step_, {}, client_.get(), output);
    ASSERT_FALSE(rejected) << c.status;
    EXPECT_EQ(rejected.error().message, c.error);
    sent += c.requests;
    EXPECT_EQ(transport_->RequestsTo(kRouteUrl).size(), sent) << c.status;
    EXPECT_EQ(output.Text(), "POST /api/demo/things\n") << c.status;
  }

  const Status offline = Run(step_, nullptr);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "not connected");

  catalog::Step noRoute = step_;
  noRoute.apiRoute.clear();
  const Status missing = Run(noRoute, client_.get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "api step missing route");
  EXPECT_EQ(transport_->Requests().size(), sent) << "nothing more was sent";
}

// A reply past the client's 32 MiB ceiling fails the step, whether its
// Content-Length says so (nothing of the body is read then) or its body
// passes the ceiling as it arrives; it is not tried again. A reply at the
// ceiling is taken.
TEST_F(ApiStepTest, RepliesPastTheCeilingFailTheStep) {
  const std::string tooLarge = "POST demo/things failed after 1 attempt: reply too large: more than 33554432 bytes";
  auto piecesAsked = std::make_shared<std::atomic<int>>(0);
  transport_->OnStreamed("POST", kRouteUrl, [piecesAsked](const http::Request&) {
    return http::FakeTransport::StreamedAnswer{
        .status = 200,
        .declaredLength = api::kMaxReplyBytes + 1,
        .nextPiece = [piecesAsked]() -> std::optional<std::string> {
          ++*piecesAsked;
          return std::string(1024, 'x');
        },
        .error = {}};
  });
  const Status declared = Run(step_, client_.get());
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message, tooLarge);
  EXPECT_EQ(declared.error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(*piecesAsked, 0) << "the body of a reply declared too large was read";
  EXPECT_EQ(transport_->RequestsTo(kRouteUrl).size(), 1u);

  // Without a length: the body passes the ceiling by one byte.
  testing::CollectedOutput output;
  transport_->Reply("POST", kRouteUrl, 200, std::string(api::kMaxReplyBytes + 1, ' '));
  const Status grown = RunApiStep(step_, {}, client_.get(), output);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, tooLarge);
  EXPECT_EQ(grown.error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(output.Text(), "POST /api/demo/things\n");
  EXPECT_EQ(transport_->RequestsTo(kRouteUrl).size(), 2u);

  std::string atCeiling = R"({"id":"kept","pad":")";
  atCeiling.append(api::kMaxReplyBytes - atCeiling.size() - 2, 'p').append("\"}");
  ASSERT_EQ(atCeiling.size(), api::kMaxReplyBytes);
  transport_->Reply("POST", kRouteUrl, 200, atCeiling);
  testing::CollectedOutput kept;
  const Status taken = RunApiStep(step_, {}, client_.get(), kept);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(kept.Results(), (std::map<std::string, std::string>{{"id", "kept"}}));
}

}  // namespace
}  // namespace velmo::steps
