#include "server/connect_failure.h"

#include "http/http_url.h"

namespace velmo::server {

ConnectFailure FetchFailure(const Error& error, std::string_view url) {
  const auto parsed = http::ParseHttpUrl(url);
  if (!parsed || !http::IsSupportedScheme(parsed->scheme)) return {.reason = "bad-address", .platformStatus = 0};
  if (error.kind == ErrorKind::kTooLarge) return kCatalogTooLarge;
  if (error.kind != ErrorKind::kHttpStatus) return {.reason = "unreachable", .platformStatus = 0};
  const int64_t status = error.code;
  if (status == 401 || status == 403) return {.reason = "refused-key", .platformStatus = status};
  if (status == 404) return {.reason = "not-found", .platformStatus = status};
  if (status >= 500 && status <= 599) return {.reason = "platform-error", .platformStatus = status};
  return {.reason = "http-status", .platformStatus = status};
}

}  // namespace velmo::server
