#include "api/client.h"

#include <fmt/format.h>

#include "common/json_text.h"

namespace velmo::api {
namespace {

Error AttemptsFailed(std::string_view method, std::string_view path, int attempts, const Error& cause) {
  return Error{fmt::format("{} {} failed after {} attempts: {}", method, path, attempts, cause.message)};
}

}  // namespace

std::shared_ptr<const Client> Client::New(std::string_view base, std::string apiKey, std::string orgId,
                                          Options options) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::make_shared<const Client>(std::string(base), std::move(apiKey), std::move(orgId), options);
}

Client::Client(std::string base, std::string apiKey, std::string orgId, Options options)
    : Base(std::move(base)), ApiKey(std::move(apiKey)), OrgId(std::move(orgId)), options_(options) {}

Result<std::string> Client::Get(std::string_view path) const { return DoRequest("GET", path, std::nullopt); }

Result<std::string> Client::Post(std::string_view path, const nlohmann::json& body) const {
  // The wizard's encoder cannot fail: invalid UTF-8 becomes \ufffd.
  return DoRequest("POST", path, EncodeJson(body));
}

void Client::PostInBackground(std::string path, const nlohmann::json& body,
                              std::function<void(Result<std::string>)> done) const {
  const http::RetryPolicy retry = MakeRetryPolicy();
  http::Exchange exchange = ExchangeFor("POST", UrlFor(path), EncodeJson(body));
  http::StartTransfer(std::move(exchange), retry,
                [attempts = retry.attempts, path = std::move(path), done = std::move(done)](Result<std::string> out) {
                  if (!out) out = std::unexpected(AttemptsFailed("POST", path, attempts, out.error()));
                  if (done) done(std::move(out));
                });
}

Result<std::string> Client::DoRequest(std::string_view method, std::string_view path,
                                      std::optional<std::string> body) const {
  const http::RetryPolicy retry = MakeRetryPolicy();
  auto out = http::PerformTransfer(ExchangeFor(method, UrlFor(path), std::move(body)), retry);
  if (!out) return std::unexpected(AttemptsFailed(method, path, retry.attempts, out.error()));
  return out;
}

Result<std::string> Client::RequestOnce(std::string_view method, const std::string& url,
                                    const std::optional<std::string>& body) const {
  return http::PerformTransfer(ExchangeFor(method, url, body), http::RetryPolicy{.attempts = 1, .pause = {}});
}

std::string Client::UrlFor(std::string_view path) const {
  if (!path.starts_with('/')) return fmt::format("{}/{}", Base, path);
  return Base + NormalizePath(Base, path);
}

http::Exchange Client::ExchangeFor(std::string_view method, std::string url, std::optional<std::string> body) const {
  http::Exchange ex{.method = std::string(method),
              .url = std::move(url),
              .body = std::move(body),
              .headers = {{"X-Api-Key", ApiKey}, {"Content-Type", "application/json"}},
              .timeout = options_.timeout};
  if (!OrgId.empty()) ex.headers.emplace_back("X-Organization-Id", OrgId);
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
