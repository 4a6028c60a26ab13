#include "http/proxy_env.h"

#include <array>
#include <cstdint>

#include "common/letter_case.h"
#include "http/http_url.h"

namespace velmo::http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A dotted IPv4 address, or nullopt.
std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t address = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (part > 255) return std::nullopt;
    address = (address << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> Read(const EnvReader& env, const std::string& name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  if (noProxy.empty()) return false;
  if (noProxy == "*") return true;
  std::string_view name = host;
  bool ipv6 = false;
  if (name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
    ipv6 = true;
  }
  const std::optional<uint32_t> ipv4 = ipv6 ? std::nullopt : ParseIPv4(name);
  if (!ipv6 && !ipv4 && name.ends_with('.')) name.remove_suffix(1);

  size_t i = 0;
  while (i < noProxy.size()) {
    while (i < noProxy.size() && (IsBlank(noProxy[i]) || noProxy[i] == ',')) ++i;
    const size_t start = i;
    while (i < noProxy.size() && !IsBlank(noProxy[i]) && noProxy[i] != ',') ++i;
    std::string_view token = noProxy.substr(start, i - start);
    if (token.empty()) continue;
    if (ipv4) {
      unsigned bits = 32;
      if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
        bits = 0;
        for (char c : token.substr(slash + 1)) bits = c >= '0' && c <= '9' ? bits * 10 + static_cast<unsigned>(c - '0') : 99;
        token = token.substr(0, slash);
      }
      const auto network = ParseIPv4(token);
      if (network && bits <= 32) {
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        if ((*network & mask) == (*ipv4 & mask)) return true;
      }
    } else if (ipv6) {
      if (token.starts_with('[') && token.ends_with(']')) token = token.substr(1, token.size() - 2);
      if (EqualIgnoringCase(token, name)) return true;
    } else {
      if (token.ends_with('.')) token.remove_suffix(1);
      if (token.starts_with('.')) token.remove_prefix(1);
      if (token.size() == name.size()) {
        if (EqualIgnoringCase(token, name)) return true;
      } else if (!token.empty() && token.size() < name.size()) {
        if (name[name.size() - token.size() - 1] == '.' &&
            EqualIgnoringCase(token, name.substr(name.size() - token.size()))) {
          return true;
        }
      }
    }
  }
  return false;
}

Result<ProxyRoute> ProxyFromEnvironment(std::string_view scheme, std::string_view host, const EnvReader& env) {
  auto noProxy = Read(env, "no_proxy");
  if (!noProxy) noProxy = Read(env, "NO_PROXY");
  if (noProxy && NoProxyMatches(*noProxy, host)) return ProxyRoute{.kind = ProxyRoute::Kind::kDirect, .proxy = {}};

  const std::string lower = std::string(scheme) + "_proxy";
  std::optional<std::string> value = Read(env, lower);
  if (!value && lower != "http_proxy") value = Read(env, Upper(lower));
  if (!value) value = Read(env, "all_proxy");
  if (!value) value = Read(env, "ALL_PROXY");
  if (!value) return ProxyRoute{};

  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = ParseHttpUrl(text);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http") return Fail("Unsupported proxy scheme for '" + *value + "'");
  ProxyRoute route{.kind = ProxyRoute::Kind::kProxy, .proxy = {}};
  Proxy& proxy = route.proxy;
  proxy.host = url->host;
  proxy.port = url->hasPort ? url->port : 1080;
  if (!url->userInfo.empty()) {
    const size_t colon = url->userInfo.find(':');
    proxy.user = PercentDecode(url->userInfo.substr(0, colon));
    if (colon != std::string::npos) proxy.password = PercentDecode(url->userInfo.substr(colon + 1));
  }
  return route;
}

}  // namespace velmo::http
