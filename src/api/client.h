#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/transport.h"
#include "common/error.h"

namespace velmo::api {

// Transport settings; the defaults are the production ones. Tests shorten the
// pause between attempts.
struct Options {
  std::chrono::milliseconds retryPause{2000};
  std::chrono::milliseconds timeout{60000};  // per attempt, reading the body included
  int attempts = 3;
};

// The platform API client: authenticated JSON requests against a base URL,
// three attempts per call, errors worded "<METHOD> <path> failed after 3
// attempts: <cause>". Its fields never change after New, so one client is
// shared by any number of threads without a lock.
//
// Every request carries "X-Api-Key" (even when empty) and "Content-Type:
// application/json" (GET included), and "X-Organization-Id" when OrgId is not
// empty; libcurl adds its user agent and Accept-Encoding and hands back the
// body decoded. Proxies come from the usual environment variables, TLS is
// verified against the system's roots, up to 10 redirects are followed. Each
// attempt, body included, is abandoned after Options.timeout.
class Client {
 public:
  // A client for base (every trailing "/" removed), the API key and the
  // organization id (may be empty: no X-Organization-Id header is sent then).
  static std::shared_ptr<const Client> New(std::string_view base, std::string apiKey, std::string orgId,
                                           Options options = {});

  // GET of path; the response body, or the error after the last attempt.
  // Blocks for all attempts and the pauses between them. A path without a
  // leading "/" is joined to Base with one "/"; one with it goes through
  // NormalizePath.
  [[nodiscard]] Result<std::string> Get(std::string_view path) const;

  // POST of body encoded as JSON (EncodeJson); the response body, or the
  // error. Blocks like Get.
  [[nodiscard]] Result<std::string> Post(std::string_view path, const nlohmann::json& body) const;

  // POST that returns at once: the attempts run on the process's one transfer
  // thread (no thread per call), with the same headers, attempts, pauses and
  // error texts as Post. done (if given) is called exactly once with the
  // outcome, on the transfer thread: it must return quickly and must not call
  // Get, Post or DoRequest (those fail at once there). Used for step reports.
  void PostInBackground(std::string path, const nlohmann::json& body,
                        std::function<void(Result<std::string>)> done = {}) const;

  const std::string Base;
  const std::string ApiKey;
  const std::string OrgId;

  // Internal steps, public for tests.
  [[nodiscard]] Result<std::string> DoRequest(std::string_view method, std::string_view path,
                                              std::optional<std::string> body) const;
  [[nodiscard]] Result<std::string> RequestOnce(std::string_view method, const std::string& url,
                                            const std::optional<std::string>& body) const;
  std::string UrlFor(std::string_view path) const;

  Client(std::string base, std::string apiKey, std::string orgId, Options options);

 private:
  // The exchange that one attempt of method on url sends.
  http::Exchange ExchangeFor(std::string_view method, std::string url, std::optional<std::string> body) const;
  http::RetryPolicy MakeRetryPolicy() const;

  const Options options_;
};

// The path to append to base for a path that begins with "/".
std::string NormalizePath(std::string_view base, std::string_view path);

}  // namespace velmo::api
