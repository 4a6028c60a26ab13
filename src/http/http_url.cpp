#include "http/http_url.h"

#include <algorithm>
#include <vector>

#include "common/letter_case.h"

namespace velmo::http {
namespace {

constexpr std::string_view kBadUrl = "URL using bad/illegal format or missing URL";

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute reference ("http" of "http://x"), or empty.
std::string_view SchemeOf(std::string_view ref) {
  const size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(ref[i], i == 0)) return {};
  }
  return ref.substr(0, colon);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    trailingSlash = false;
    if (segment == ".") {
      trailingSlash = true;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.push_back(segment);
    }
    i = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (trailingSlash && !result.ends_with('/')) result += '/';
  return result;
}

struct Reference {
  std::string_view scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
};

Reference SplitReference(std::string_view ref) {
  Reference r;
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  r.scheme = SchemeOf(ref);
  if (!r.scheme.empty()) ref.remove_prefix(r.scheme.size() + 1);
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const size_t end = std::min(ref.find('/'), ref.find('?'));
    r.authority = ref.substr(0, std::min(end, ref.size()));
    r.hasAuthority = true;
    ref.remove_prefix(r.authority.size());
  }
  if (const size_t q = ref.find('?'); q != std::string_view::npos) {
    r.query = ref.substr(q + 1);
    r.hasQuery = true;
    ref = ref.substr(0, q);
  }
  r.path = ref;
  return r;
}

}  // namespace

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  const Reference r = SplitReference(url);
  if (r.scheme.empty() || !r.hasAuthority || r.authority.empty()) return Fail(std::string(kBadUrl));
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Fail(std::string(kBadUrl));
  }
  HttpUrl out;
  out.scheme = Lower(r.scheme);
  std::string_view hostPort = r.authority;
  if (const size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
    out.userInfo = std::string(hostPort.substr(0, at));
    hostPort.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Fail(std::string(kBadUrl));
    out.host = std::string(hostPort.substr(0, close + 1));
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(std::string(kBadUrl));
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = hostPort.find(':');
    out.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
    if (out.host.find_first_of("[]") != std::string::npos) return Fail(std::string(kBadUrl));
  }
  if (out.host.empty() || out.host == "[]") return Fail(std::string(kBadUrl));
  if (!portText.empty()) {
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) return Fail(std::string(kBadUrl));
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail(std::string(kBadUrl));
    out.port = port;
    out.hasPort = true;
  } else {
    out.port = out.scheme == "http" ? 80 : out.scheme == "https" ? 443 : 0;
  }
  out.target = r.path.empty() ? "/" : std::string(r.path);
  if (r.hasQuery) out.target.append("?").append(r.query);
  return out;
}

bool IsSupportedScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string UnsupportedSchemeText(std::string_view scheme) {
  return "Protocol \"" + std::string(scheme) + "\" not supported";
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
  const Reference b = SplitReference(base);
  const Reference r = SplitReference(location);
  std::string scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
  if (!r.scheme.empty()) {
    scheme = r.scheme;
    hasAuthority = r.hasAuthority;
    authority = r.authority;
    path = RemoveDotSegments(r.path);
    hasQuery = r.hasQuery;
    query = r.query;
  } else {
    scheme = b.scheme;
    if (r.hasAuthority) {
      hasAuthority = true;
      authority = r.authority;
      path = RemoveDotSegments(r.path);
      hasQuery = r.hasQuery;
      query = r.query;
    } else {
      hasAuthority = b.hasAuthority;
      authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        hasQuery = r.hasQuery || b.hasQuery;
        query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path.starts_with('/')) {
          path = RemoveDotSegments(r.path);
        } else {
          // Merge: the base path up to its last "/", then the reference.
          std::string merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            const size_t slash = b.path.rfind('/');
            merged = std::string(slash == std::string_view::npos ? "" : b.path.substr(0, slash + 1)) +
                     std::string(r.path);
          }
          path = RemoveDotSegments(merged);
        }
        hasQuery = r.hasQuery;
        query = r.query;
      }
    }
  }
  std::string out = scheme + ":";
  if (hasAuthority) out += "//" + authority;
  out += path;
  if (hasQuery) out += "?" + query;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return EqualIgnoringCase(host, "localhost") || host.starts_with("127.") || host == "[::1]";
}

}  // namespace velmo::http
