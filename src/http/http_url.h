#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::http {

// The parts of an absolute http or https URL that a transport needs.
struct HttpUrl {
  std::string scheme;    // lower case
  std::string userInfo;  // before "@", as written
  std::string host;      // as written, an IPv6 address in brackets
  int port = 0;          // the given port, else the scheme's (80, 443; 0 for others)
  bool hasPort = false;  // the URL gives the port
  std::string target;    // path and query, "/" when the path is empty; no fragment
};

// Splits url. Fails with "URL using bad/illegal format or missing URL" (the
// libcurl build's text) when it has no scheme or host, or a bad port or
// bracket. Any scheme is accepted here; IsSupportedScheme tells which a
// transfer may use.
[[nodiscard]] Result<HttpUrl> ParseHttpUrl(std::string_view url);

// Whether the scheme is "http" or "https"; the text for another one reads
// Protocol "ftp" not supported.
bool IsSupportedScheme(std::string_view scheme);
std::string UnsupportedSchemeText(std::string_view scheme);

// The URL that a Location header leads to from base (RFC 3986 reference
// resolution: absolute, scheme-relative, absolute-path, relative and
// query-only references, dot segments removed). The fragment is dropped.
std::string ResolveLocation(std::string_view base, std::string_view location);

// Whether the host is this machine: "localhost", 127.x.x.x or [::1].
bool IsLoopbackHost(std::string_view host);

}  // namespace velmo::http
