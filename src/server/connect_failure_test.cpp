#include "server/connect_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::server {
namespace {

TEST(ConnectFailureTest, FetchFailuresNameTheirReason) {
  struct Case {
    ErrorKind kind;
    int64_t code;
    std::string url;
    std::string reason;
    int64_t platformStatus;
  };
  const std::string url = "https://platform.test/api/setup/catalog";
  const Case cases[] = {
      {ErrorKind::kUnreachable, 0, url, "unreachable", 0},
      {ErrorKind::kOther, 0, url, "unreachable", 0},
      {ErrorKind::kHttpStatus, 401, url, "refused-key", 401},
      {ErrorKind::kHttpStatus, 403, url, "refused-key", 403},
      {ErrorKind::kHttpStatus, 404, url, "not-found", 404},
      {ErrorKind::kHttpStatus, 500, url, "platform-error", 500},
      {ErrorKind::kHttpStatus, 503, url, "platform-error", 503},
      {ErrorKind::kHttpStatus, 599, url, "platform-error", 599},
      {ErrorKind::kHttpStatus, 302, url, "http-status", 302},
      {ErrorKind::kHttpStatus, 409, url, "http-status", 409},
      {ErrorKind::kHttpStatus, 600, url, "http-status", 600},
      {ErrorKind::kTooLarge, 0, url, "too-large", 0},
      // A base that is no http(s) URL fails before any answer.
      {ErrorKind::kUnreachable, 0, "ftp://platform.test/api/setup/catalog", "bad-address", 0},
      {ErrorKind::kUnreachable, 0, "platform.test/api/setup/catalog", "bad-address", 0},
      {ErrorKind::kUnreachable, 0, "https:///api/setup/catalog", "bad-address", 0},
      {ErrorKind::kUnreachable, 0, "HTTP://platform.test/api/setup/catalog", "unreachable", 0},
  };
  for (const auto& c : cases) {
    const ConnectFailure failure = FetchFailure(Error{.message = "m", .kind = c.kind, .code = c.code}, c.url);
    EXPECT_EQ(failure.reason, c.reason) << c.url << " " << c.code;
    EXPECT_EQ(failure.platformStatus, c.platformStatus) << c.url << " " << c.code;
  }
  EXPECT_EQ(kNotACatalog.reason, "not-a-catalog");
}

}  // namespace
}  // namespace velmo::server
