#include "server/screening.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "server/clean_path.h"
#include "server/http_server.h"
#include "server/json_reply.h"
#include "server/server.h"

namespace velmo::server {
namespace {

constexpr std::string_view kForbiddenToken = "forbidden: open the address printed in the wizard's console";

bool IsLocalPath(std::string_view path) { return path == "/local" || path.starts_with("/local/"); }

// The query part of the raw request target, without "?".
std::string_view RawQuery(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// The path in the form it travels in a Location header.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

bool ScreenRequest(const LocalAccess& access, const httplib::Request& req, httplib::Response& res) {
  // HTTP/1.1 asks for 400 to a request with more than one Host header.
  if (req.get_header_value_count("Host") > 1) {
    WriteError(res, 400, "bad request");
    return true;
  }
  if (!access.HostAllowed(req)) {
    WriteError(res, 403, "forbidden: unexpected Host header");
    return true;
  }
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (const auto query = RawQuery(req.target); !query.empty()) location.append("?").append(query);
    res.status = 301;
    res.set_header("Location", location);
    res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n", "text/html; charset=utf-8");
    return true;
  }
  if (IsLocalPath(req.path)) {
    res.set_header("Cache-Control", "no-store");
    if (!access.SameOrigin(req)) {
      WriteError(res, 403, "forbidden: cross-site request");
      return true;
    }
    if (!access.HasToken(req)) {
      WriteError(res, 403, kForbiddenToken);
      return true;
    }
  }
  return false;
}

bool ReadsBody(const httplib::Request& req) {
  static constexpr std::string_view kContentMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
  if (req.path != "/local/connect" && req.path != "/local/run" && req.path != "/local/check") return false;
  if (std::find(std::begin(kContentMethods), std::end(kContentMethods), req.method) == std::end(kContentMethods)) {
    return false;
  }
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

bool ScreenBody(const httplib::Request& req, httplib::Response& res, size_t maxBody) {
  if (!ReadsBody(req)) return false;
  // The library would inflate a compressed body without bound.
  if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity") {
    WriteError(res, 415, "unsupported content encoding");
    return true;
  }
  const size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return false;  // chunked: the server's stream stops it at the limit
  const std::string length = req.get_header_value("Content-Length");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (lengths > 1 || length.empty() || ec == std::errc::invalid_argument || end != length.data() + length.size()) {
    WriteError(res, 400, "bad request");
    return true;
  }
  if (ec == std::errc::result_out_of_range || value > maxBody) {
    WriteError(res, 413, "request too large");
    return true;
  }
  return false;
}

void RouteThroughScreening(HttpServer& http, Server& srv) {
  const size_t maxBody = http.Limits().maxBodyBytes;
  const auto screen = [&srv, maxBody](const httplib::Request& req, httplib::Response& res) {
    return ScreenRequest(srv.Access(), req, res) || ScreenBody(req, res, maxBody);
  };
  http.set_expect_100_continue_handler([screen](const httplib::Request& req, httplib::Response& res) {
    return screen(req, res) ? res.status : 100;
  });
  http.set_pre_routing_handler([&srv, screen](const httplib::Request& req, httplib::Response& res) {
    if (screen(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (ReadsBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    srv.Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const auto dispatch = [&srv](const httplib::Request& req, httplib::Response& res) { srv.Dispatch(req, res); };
  http.Post(".*", dispatch);
  http.Put(".*", dispatch);
  http.Delete(".*", dispatch);
  http.Patch(".*", dispatch);
}

}  // namespace velmo::server
