#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::http {

// A proxy to send a request through.
struct Proxy {
  std::string host;  // an IPv6 address in brackets
  int port = 0;
  std::string user;      // percent-decoded; empty: no credentials
  std::string password;  // percent-decoded
};

// Where a request goes.
struct ProxyRoute {
  enum class Kind {
    kUnset,   // the environment names no proxy for the scheme (libcurl: direct)
    kDirect,  // no_proxy covers the host
    kProxy,   // through proxy
  };
  Kind kind = Kind::kUnset;
  Proxy proxy;
};

// Reads one environment variable; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy that the libcurl build would use for a URL with this scheme and
// host, from the same environment variables read the same way:
//  - no_proxy (else NO_PROXY): "*" or a list of names separated by commas or
//    blanks; a name matches the host itself and every host below it
//    (".example.com" and "example.com" both match "www.example.com"), letter
//    case aside; an IPv4 entry may carry a "/bits" mask. A match: no proxy.
//  - <scheme>_proxy in lower case, then in upper case except HTTP_PROXY
//    (which any web server's CGI environment could set), then all_proxy and
//    ALL_PROXY. An empty value counts as unset.
// A proxy is written [http://][user[:password]@]host[:port], port 1080 when
// none is given. Fails with "Unsupported proxy
// scheme for '<value>'" for proxies that are not plain HTTP ones (socks,
// https), which this transport cannot use.
[[nodiscard]] Result<ProxyRoute> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                      const EnvReader& env);

// Whether no_proxy's value covers host (the matching rules above).
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace velmo::http
