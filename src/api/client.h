#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "http/transport.h"

namespace velmo::api {

// The longest reply body the client takes (after transfer compression is
// undone): 32 MiB. A longer one is refused at its Content-Length, or as soon
// as more has arrived, and is not tried again.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{32} * 1024 * 1024;

// Client settings; the defaults are the production ones. Tests shorten the
// pause between attempts and hand in a fake transport.
struct Options {
  std::chrono::milliseconds retryPause{2000};
  std::chrono::milliseconds timeout{60000};  // per attempt, reading the body included
  int attempts = 3;
  uint64_t maxReplyBytes = kMaxReplyBytes;
  std::shared_ptr<http::Transport> transport;  // none: http::SystemTransport()
  // Carries PostInBackground. None: http::BackgroundTransport() when transport
  // is the system's, else transport.
  std::shared_ptr<http::Transport> backgroundTransport;
};

// The platform API client: authenticated JSON requests against a base URL,
// up to three attempts per call (http::ShouldRetry: a 4xx answer other than
// 408, 425 and 429 is not tried again), errors worded "<METHOD> <path> failed
// after 3 attempts: <cause>" with the number of attempts made ("after 1
// attempt" when there was one). Nothing in it changes after New, so one
// client is shared by any number of threads without a lock.
//
// Every request carries "X-Api-Key" (even when empty) and "Content-Type:
// application/json" (GET included), and "X-Organization-Id" when the
// organization id is not empty; the transport adds its user agent and
// Accept-Encoding and hands back the body decoded. An attempt succeeds with a
// status from 200 to 299; its cause of failure otherwise reads
//  - the transport's own text when no answer arrived (a request that cannot
//    be built included),
//  - "read response: <the transport's text>" when the answer broke off,
//  - "HTTP <status>: <the whole body>" for any other status.
// The error's kind tells the two apart: ErrorKind::kUnreachable when no whole
// answer arrived, kHttpStatus (with the status as its code) for an answer
// outside 2xx, kCancelled for a call abandoned through its stop token,
// kTooLarge for a reply longer than Options.maxReplyBytes, whose cause reads
// "reply too large: more than <limit> bytes" and which is not tried again.
// Each attempt, body included, is abandoned after Options.timeout.
class Client {
 public:
  // Header names and values, each sent once.
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A client for base (every trailing "/" removed), the API key and the
  // organization id (may be empty: no X-Organization-Id header is sent then).
  static std::shared_ptr<const Client> New(std::string_view base, std::string apiKey, std::string orgId,
                                           Options options = {});

  // GET of path; the response body, or the error after the last attempt.
  // Blocks for all attempts and the pauses between them. A path without a
  // leading "/" is joined to the base with one "/"; one with it goes through
  // NormalizePath. A stop requested through stop abandons the call as for
  // Post.
  [[nodiscard]] Result<std::string> Get(std::string_view path, std::stop_token stop = {}) const;

  // POST of body encoded as JSON (EncodeJson); the response body, or the
  // error. extraHeaders are sent on every attempt after the usual ones.
  // Blocks like Get. A stop requested through stop abandons the call at once:
  // it fails with "<METHOD> <path>: request abandoned" and makes no further
  // attempt.
  [[nodiscard]] Result<std::string> Post(std::string_view path, const nlohmann::json& body,
                                         const Headers& extraHeaders = {}, std::stop_token stop = {}) const;

  // POST that returns at once: the attempts run on the background transport
  // (the system's runs them on its one thread, no thread per call), with the same
  // headers, attempts, pauses and error texts as Post. done (if given) is
  // called exactly once with the outcome, on the transport's thread: it must
  // return quickly and must not call Get or Post (those fail at once there).
  // Used for step reports.
  void PostInBackground(std::string path, const nlohmann::json& body,
                        std::function<void(Result<std::string>)> done = {}) const;

  // What the request for path asks the server for: the path and query of its
  // URL. On the base "http://host/api", "/api/demo/x", "demo/x" and
  // "/demo/x" all give "/api/demo/x".
  std::string TargetFor(std::string_view path) const;

  // One attempt of method on a whole URL, without retries; the body of a 2xx
  // answer or the cause as above.
  [[nodiscard]] Result<std::string> RequestOnce(std::string_view method, const std::string& url,
                                                const std::optional<std::string>& body) const;

  // The URL a call of path goes to.
  std::string UrlFor(std::string_view path) const;

  const std::string& Base() const { return base_; }
  const std::string& ApiKey() const { return apiKey_; }
  const std::string& OrgId() const { return orgId_; }

  Client(std::string base, std::string apiKey, std::string orgId, Options options);

 private:
  [[nodiscard]] Result<std::string> Call(std::string_view method, std::string_view path,
                                         std::optional<std::string> body, const Headers& extraHeaders = {},
                                         std::stop_token stop = {}) const;
  // The exchange that one attempt of method on url sends.
  http::Exchange ExchangeFor(std::string_view method, std::string url, std::optional<std::string> body,
                             const Headers& extraHeaders = {}) const;
  http::RetryPolicy MakeRetryPolicy() const;

  const std::string base_;
  const std::string apiKey_;
  const std::string orgId_;
  const Options options_;
};

// The path to append to base for a path that begins with "/".
std::string NormalizePath(std::string_view base, std::string_view path);

}  // namespace velmo::api
