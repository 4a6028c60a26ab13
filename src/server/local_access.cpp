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

bool LocalAccess::IsToken(std::string_view s) const {
  return platform::ConstantTimeEqual(s, token_);
}

bool LocalAccess::HasToken(const httplib::Request& req) const {
  return req.has_header(kHeaderName) && IsToken(req.get_header_value(kHeaderName));
}

}  // namespace velmo::server
