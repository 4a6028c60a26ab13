#include "server/local_access.h"

#include <array>
#include <cstdint>

#include "platform/crypto.h"

namespace velmo::server {

Result<LocalAccess> LocalAccess::New(int port) {
  std::array<uint8_t, 32> bytes{};
  if (auto filled = platform::RandomBytes(bytes); !filled) return std::unexpected(filled.error());
  return LocalAccess(platform::HexLower(bytes), port);
}

LocalAccess::LocalAccess(std::string token, int port) : token_(std::move(token)), port_(port) {}

bool LocalAccess::HostAllowed(const httplib::Request& req) const {
  if (!req.has_header("Host")) return false;
  const std::string host = req.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port_);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool LocalAccess::SameOrigin(const httplib::Request& req) const {
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const std::string suffix = ":" + std::to_string(port_);
    if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) return false;
  }
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

bool LocalAccess::FetchedBySamePage(const httplib::Request& req) {
  return req.get_header_value_count("Sec-Fetch-Site") == 1 && req.get_header_value("Sec-Fetch-Site") == "same-origin" &&
         req.get_header_value_count("Sec-Fetch-Mode") <= 1 && req.get_header_value("Sec-Fetch-Mode") != "navigate";
}

bool LocalAccess::IsToken(std::string_view s) const {
  return platform::ConstantTimeEqual(s, token_);
}

LocalAccess::TokenSource LocalAccess::FindToken(const httplib::Request& req) const {
  if (req.has_header(kHeaderName) && IsToken(req.get_header_value(kHeaderName))) return TokenSource::kHeader;
  const size_t cookies = req.get_header_value_count("Cookie");
  const auto isToken = [this](std::string_view value) { return IsToken(value); };
  for (size_t i = 0; i < cookies; ++i) {
    if (VisitCookies(req.get_header_value("Cookie", i), kCookieName, isToken)) return TokenSource::kCookie;
  }
  return TokenSource::kNone;
}

bool VisitCookies(std::string_view header, std::string_view name,
                  const std::function<bool(std::string_view value)>& visit) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (visit(value)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace velmo::server
