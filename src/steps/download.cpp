#include "steps/download.h"

#include <fmt/format.h>

#include "http/transport.h"

namespace velmo::steps {

Result<std::string> Download(const std::string& url, const DownloadOptions& options, std::stop_token stop) {
  const std::shared_ptr<http::Transport> transport = options.transport ? options.transport : http::SystemTransport();
  http::Exchange exchange{.method = "GET",
                          .url = url,
                          .body = std::nullopt,
                          .headers = {},
                          .timeout = options.timeout,
                          .bodyOnlyForStatus = 200,
                          .stop = stop};
  http::Outcome outcome = transport->Perform(std::move(exchange), http::RetryPolicy{.attempts = 1, .pause = {}});
  if (!outcome.Completed()) {
    const ErrorKind kind = stop.stop_requested() ? ErrorKind::kCancelled : ErrorKind::kUnreachable;
    return Fail(kind, fmt::format("GET \"{}\": {}", url, outcome.error));
  }
  if (outcome.status != 200) return Fail(ErrorKind::kHttpStatus, fmt::format("HTTP {}", outcome.status), outcome.status);
  return std::move(outcome.body);
}

}  // namespace velmo::steps
