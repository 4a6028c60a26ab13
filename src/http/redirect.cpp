#include "http/redirect.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/letter_case.h"
#include "http/http_url.h"

namespace velmo::http {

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
  return first->scheme == second->scheme && EqualIgnoringCase(first->host, second->host) && first->port == second->port;
}

bool KeepsCredentials(std::string_view from, std::string_view to) {
  if (SameOrigin(from, to)) return true;
  const auto a = ParseHttpUrl(from);
  const auto b = ParseHttpUrl(to);
  if (!a || !b) return false;
  if (a->scheme != "http" || b->scheme != "https" || !EqualIgnoringCase(a->host, b->host)) return false;
  return (a->port == 80 && b->port == 443) || (a->hasPort && b->hasPort && a->port == b->port);
}

bool IsRefusedDowngrade(std::string_view from, std::string_view to) {
  const auto a = ParseHttpUrl(from);
  const auto b = ParseHttpUrl(to);
  return a && b && a->scheme == "https" && b->scheme == "http";
}

std::string DowngradeRefusedText(std::string_view to) {
  return fmt::format("redirect from https to http refused: {}", to);
}

void DropCredentialHeaders(std::vector<std::pair<std::string, std::string>>& headers) {
  std::erase_if(headers, [](const auto& header) {
    const std::string_view name = header.first;
    return EqualIgnoringCase(name, "x-api-key") || EqualIgnoringCase(name, "x-organization-id") ||
           EqualIgnoringCase(name, "authorization");
  });
}

}  // namespace velmo::http
