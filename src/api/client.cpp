#include "api/client.h"

#include <fmt/format.h>

#include "common/json_text.h"

namespace velmo::api {
namespace {

// The cause with the call and the attempts made in front: "<METHOD> <path>
// failed after 3 attempts: <cause>", or "… after 1 attempt: …" for an answer
// that is not tried again; "<METHOD> <path>: <cause>" when no attempt started.
Error AttemptsFailed(std::string_view method, std::string_view path, int attempts, const Error& cause) {
  if (attempts <= 0) {
    return Error{.message = fmt::format("{} {}: {}", method, path, cause.message), .kind = cause.kind, .code = cause.code};
  }
  return Error{.message = fmt::format("{} {} failed after {} attempt{}: {}", method, path, attempts,
                                      attempts == 1 ? "" : "s", cause.message),
               .kind = cause.kind,
               .code = cause.code};
}

// The body of a 2xx answer, or the cause of the failure: kUnreachable when no
// whole answer came, kHttpStatus with the status otherwise.
Result<std::string> BodyOf(http::Outcome outcome) {
  if (outcome.tooLarge) return Fail(ErrorKind::kTooLarge, std::move(outcome.error));
  if (!outcome.Completed()) {
    return Fail(ErrorKind::kUnreachable,
                outcome.status != 0 ? "read response: " + outcome.error : std::move(outcome.error));
  }
  if (outcome.Succeeded()) return std::move(outcome.body);
  return Fail(ErrorKind::kHttpStatus, fmt::format("HTTP {}: {}", outcome.status, outcome.body), outcome.status);
}

}  // namespace

std::shared_ptr<const Client> Client::New(std::string_view base, std::string apiKey, std::string orgId,
                                          Options options) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!options.transport) {
    options.transport = http::SystemTransport();
    if (!options.backgroundTransport) options.backgroundTransport = http::BackgroundTransport();
  }
  if (!options.backgroundTransport) options.backgroundTransport = options.transport;
  return std::make_shared<const Client>(std::string(base), std::move(apiKey), std::move(orgId), std::move(options));
}

Client::Client(std::string base, std::string apiKey, std::string orgId, Options options)
    : base_(std::move(base)), apiKey_(std::move(apiKey)), orgId_(std::move(orgId)), options_(std::move(options)) {}

Result<std::string> Client::Get(std::string_view path, std::stop_token stop) const {
  return Call("GET", path, std::nullopt, {}, std::move(stop));
}

Result<std::string> Client::Post(std::string_view path, const nlohmann::json& body, const Headers& extraHeaders,
                                 std::stop_token stop) const {
  // The wizard's encoder cannot fail: invalid UTF-8 becomes \ufffd.
  return Call("POST", path, EncodeJson(body), extraHeaders, std::move(stop));
}

void Client::PostInBackground(std::string path, const nlohmann::json& body,
                              std::function<void(Result<std::string>)> done) const {
  const http::RetryPolicy retry = MakeRetryPolicy();
  http::Exchange exchange = ExchangeFor("POST", UrlFor(path), EncodeJson(body));
  options_.backgroundTransport->Start(std::move(exchange), retry,
                            [path = std::move(path), done = std::move(done)](http::Outcome outcome) {
                              const int attempts = outcome.attempts;
                              Result<std::string> out = BodyOf(std::move(outcome));
                              if (!out) out = std::unexpected(AttemptsFailed("POST", path, attempts, out.error()));
                              if (done) done(std::move(out));
                            });
}

Result<std::string> Client::Call(std::string_view method, std::string_view path, std::optional<std::string> body,
                                 const Headers& extraHeaders, std::stop_token stop) const {
  const http::RetryPolicy retry = MakeRetryPolicy();
  http::Exchange exchange = ExchangeFor(method, UrlFor(path), std::move(body), extraHeaders);
  exchange.stop = stop;
  http::Outcome outcome = options_.transport->Perform(std::move(exchange), retry);
  const int attempts = outcome.attempts;
  auto out = BodyOf(std::move(outcome));
  if (!out && stop.stop_requested()) {
    return Fail(ErrorKind::kCancelled, fmt::format("{} {}: {}", method, path, out.error().message));
  }
  if (!out) return std::unexpected(AttemptsFailed(method, path, attempts, out.error()));
  return out;
}

Result<std::string> Client::RequestOnce(std::string_view method, const std::string& url,
                                        const std::optional<std::string>& body) const {
  return BodyOf(options_.transport->Perform(ExchangeFor(method, url, body), http::RetryPolicy{.attempts = 1, .pause = {}}));
}

std::string Client::UrlFor(std::string_view path) const {
  if (!path.starts_with('/')) return fmt::format("{}/{}", base_, path);
  return base_ + NormalizePath(base_, path);
}

std::string Client::TargetFor(std::string_view path) const {
  const std::string full = UrlFor(path);
  std::string_view url = full;
  // A fragment never leaves the client.
  url = url.substr(0, url.find('#'));
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = url.find_first_of("/?", scheme + 3);
  if (start == std::string_view::npos) return "/";
  if (url[start] == '/') return std::string(url.substr(start));
  return "/" + std::string(url.substr(start));
}

http::Exchange Client::ExchangeFor(std::string_view method, std::string url, std::optional<std::string> body,
                                   const Headers& extraHeaders) const {
  http::Exchange ex{.method = std::string(method),
                    .url = std::move(url),
                    .body = std::move(body),
                    .headers = {{"X-Api-Key", apiKey_}, {"Content-Type", "application/json"}},
                    .timeout = options_.timeout,
                    .bodyOnlyForStatus = std::nullopt,
                    .sink = nullptr,
                    .maxBodyBytes = options_.maxReplyBytes,
                    .stop = {}};
  if (!orgId_.empty()) ex.headers.emplace_back("X-Organization-Id", orgId_);
  ex.headers.insert(ex.headers.end(), extraHeaders.begin(), extraHeaders.end());
  return ex;
}

http::RetryPolicy Client::MakeRetryPolicy() const {
  return http::RetryPolicy{.attempts = std::max(1, options_.attempts), .pause = options_.retryPause};
}

std::string NormalizePath(std::string_view base, std::string_view path) {
  if (base.ends_with("/api")) {
    if (path.starts_with("/api/")) return std::string(path.substr(4));
    return std::string(path);
  }
  if (path.starts_with("/api/") || path.starts_with("/agent/")) return std::string(path);
  return fmt::format("/api{}", path);
}

}  // namespace velmo::api
