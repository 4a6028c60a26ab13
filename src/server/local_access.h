#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "common/error.h"

namespace velmo::server {

// The defences of the local server. The endpoints can connect the wizard to
// any platform and run that platform's scripts under the operator's account,
// so only the operator's own browser tab may use them:
//  - a per-start secret token, shown only in the console banner, handed to the
//    browser as an HttpOnly cookie and required on every /local/ request
//    (cookie "velmo_token" or header "X-Velmo-Token");
//  - the Host header must name the wizard itself (no DNS rebinding);
//  - /local/ requests from another origin are refused (Origin and
//    Sec-Fetch-Site).
class LocalAccess {
 public:
  // Makes a fresh token from the system's secure random source.
  [[nodiscard]] static Result<LocalAccess> New(int port);
  LocalAccess(std::string token, int port);

  const std::string& Token() const { return token_; }
  int Port() const { return port_; }

  // Whether the Host header names this server ("127.0.0.1:<port>" or "localhost:<port>").
  bool HostAllowed(const httplib::Request& req) const;
  // Whether a /local/ request may come from where it says it comes from.
  bool SameOrigin(const httplib::Request& req) const;
  // Whether the request carries the token, in the cookie or the header.
  bool HasToken(const httplib::Request& req) const;
  // Whether s equals the token (constant time).
  bool IsToken(std::string_view s) const;

  static constexpr const char* kCookieName = "velmo_token";
  static constexpr const char* kHeaderName = "X-Velmo-Token";

 private:
  std::string token_;
  int port_;
};

// The value of one cookie in a Cookie header, or empty.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace velmo::server
