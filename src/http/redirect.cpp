#include "http/redirect.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/http_url.h"

namespace velmo::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string MaxRedirectsText() { return fmt::format("Maximum ({}) redirects followed", kMaxRedirects); }

bool IsFollowedRedirect(int status, const std::optional<std::string>& location) {
  return status >= 300 && status <= 399 && location &&
         location->find_first_not_of(" \t\r\n") != std::string::npos;
}

void ApplyRedirectMethod(int status, std::string& method, std::optional<std::string>& body) {
  const bool toGet = ((status == 301 || status == 302 || status == 303) && method == "POST") ||
                     (status == 303 && method != "HEAD");
  if (!toGet) return;
  method = "GET";
  body.reset();
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const auto first = ParseHttpUrl(a);
  const auto second = ParseHttpUrl(b);
  if (!first || !second) return false;
  return first->scheme == second->scheme && Lower(first->host) == Lower(second->host) && first->port == second->port;
}

void DropCredentialHeaders(std::vector<std::pair<std::string, std::string>>& headers) {
  std::erase_if(headers, [](const auto& header) {
    const std::string name = Lower(header.first);
    return name == "x-api-key" || name == "x-organization-id" || name == "authorization";
  });
}

}  // namespace velmo::http
