#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmo::api {

// Transport settings; the defaults are the production ones. Tests shorten the
// pause between attempts.
struct Options {
  std::chrono::milliseconds retryPause{2000};
  std::chrono::seconds timeout{60};  // per attempt, reading the body included
  int attempts = 3;
};

// The platform API client: authenticated JSON requests against a base URL,
// three attempts per call, errors worded "<METHOD> <path> failed after 3
// attempts: <cause>". Its fields never change after New, so one client is
// shared by any number of threads without a lock.
class Client {
 public:
  // A client for base (every trailing "/" removed), the API key and the
  // organization id (may be empty: no X-Organization-Id header is sent then).
  static std::shared_ptr<const Client> New(std::string_view base, std::string apiKey, std::string orgId,
                                           Options options = {});

  // GET of path; the response body, or the error after the last attempt.
  [[nodiscard]] Result<std::string> Get(std::string_view path) const;

  // POST of body encoded as JSON; the response body, or the error.
  [[nodiscard]] Result<std::string> Post(std::string_view path, const nlohmann::json& body) const;

  // POST that returns at once: the attempts run in the background without a
  // thread of their own, and done (if given) is called with the outcome on the
  // background transfer thread. Used for step reports, whose outcome is ignored.
  void PostInBackground(std::string path, const nlohmann::json& body,
                        std::function<void(Result<std::string>)> done = {}) const;

  const std::string Base;
  const std::string ApiKey;
  const std::string OrgId;

  // Internal steps, public for tests.
  [[nodiscard]] Result<std::string> doRequest(std::string_view method, std::string_view path,
                                              std::optional<std::string> body) const;
  [[nodiscard]] Result<std::string> request(std::string_view method, const std::string& url,
                                            const std::optional<std::string>& body) const;
  std::string urlFor(std::string_view path) const;

  Client(std::string base, std::string apiKey, std::string orgId, Options options);

 private:
  const Options options_;
};

// The path to append to base for a path that begins with "/".
std::string normalizePath(std::string_view base, std::string_view path);

}  // namespace velmo::api
