#pragma once

#include <functional>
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
//    Sec-Fetch-Site);
//  - a request that carries the token only in the cookie must be a fetch of
//    the wizard's own page: Sec-Fetch-Site "same-origin" and Sec-Fetch-Mode
//    other than "navigate". Browsers send the cookie with top-level
//    navigations too (a typed address, a link from another program), which
//    must not reach the endpoints.
class LocalAccess {
 public:
  // Where a request carries the token.
  enum class TokenSource { kNone, kHeader, kCookie };

  // Makes a fresh token from the system's secure random source.
  [[nodiscard]] static Result<LocalAccess> New(int port);
  LocalAccess(std::string token, int port);

  const std::string& Token() const { return token_; }
  int Port() const { return port_; }

  // Whether the Host header names this server ("127.0.0.1:<port>" or "localhost:<port>").
  bool HostAllowed(const httplib::Request& req) const;
  // Whether a /local/ request may come from where it says it comes from.
  bool SameOrigin(const httplib::Request& req) const;
  // Where the request carries the token: the header counts first; any
  // "velmo_token" cookie of any Cookie header may hold it (another page on
  // 127.0.0.1 can set cookies of that name, so the first is not trusted to
  // be ours).
  TokenSource FindToken(const httplib::Request& req) const;
  // Whether the request is a fetch made by a page of this origin, not a
  // navigation: what a cookie-only request must be.
  static bool FetchedBySamePage(const httplib::Request& req);
  // Whether s equals the token (constant time).
  bool IsToken(std::string_view s) const;

  static constexpr const char* kCookieName = "velmo_token";
  static constexpr const char* kHeaderName = "X-Velmo-Token";

 private:
  std::string token_;
  int port_;
};

// Calls visit with the value of every cookie named name in a Cookie header,
// in order ("a=1; b=2"; blanks around a pair are dropped, one pair of double
// quotes around a value is removed). Stops early when visit returns true and
// returns whether it did.
bool VisitCookies(std::string_view header, std::string_view name,
                  const std::function<bool(std::string_view value)>& visit);

}  // namespace velmo::server
