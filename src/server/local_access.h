#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "common/error.h"

namespace velmo::server {

// The defences of the local server. The endpoints can connect the wizard to
// any platform and run that platform's scripts under the operator's account,
// so only the operator's own browser tab may use them:
//  - a per-start secret token, shown only in the console banner, that every
//    /local/ request carries in the header "X-Velmo-Token". The page takes it
//    from the address it was opened with and keeps it in its tab's session
//    storage, which is scoped to this origin, port included. No cookie ever
//    carries it: cookies are not scoped by port, so any other server on
//    127.0.0.1 would receive it. A browser adds no custom header to a
//    navigation, so a typed address or a link never reaches the endpoints;
//  - the Host header must name the wizard itself (no DNS rebinding);
//  - /local/ requests from another origin are refused (Origin and
//    Sec-Fetch-Site).
// The page itself ("/") needs no token: it is static and holds no secret.
class LocalAccess {
 public:
  // Makes a fresh token from the system's secure random source.
  [[nodiscard]] static Result<LocalAccess> New(int port);
  LocalAccess(std::string token, int port);

  const std::string& Token() const { return token_; }
  int Port() const { return port_; }

  // Whether the Host header names this server ("127.0.0.1:<port>" or
  // "localhost:<port>").
  bool HostAllowed(const httplib::Request& req) const;
  // Whether a /local/ request may come from where it says it comes from.
  bool SameOrigin(const httplib::Request& req) const;
  // Whether the request's token header (its first) holds the token. Cookies
  // count for nothing.
  bool HasToken(const httplib::Request& req) const;
  // Whether s equals the token (constant time).
  bool IsToken(std::string_view s) const;

  static constexpr const char* kHeaderName = "X-Velmo-Token";

 private:
  std::string token_;
  int port_;
};

}  // namespace velmo::server
