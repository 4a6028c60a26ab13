#include "server/connect_request.h"

#include "build_settings.h"
#include "common/trim.h"
#include "catalog/json_read.h"

namespace velmo::server {

std::optional<ConnectRequest> ReadConnectRequest(std::string_view body) {
  const auto value = catalog::ParseFirstJsonValue(body);
  if (!value) return std::nullopt;
  ConnectRequest request;
  if (value->is_null()) return request;
  if (!value->is_object()) return std::nullopt;
  auto base = catalog::StringMember(*value, "APIBase");
  auto key = catalog::StringMember(*value, "APIKey");
  if (!base || !key) return std::nullopt;
  request.apiBase = std::move(*base);
  request.apiKey = std::move(*key);
  return request;
}

std::string NormalizeApiBase(std::string_view base) {
  std::string out(TrimSpace(base));
  if (out.empty()) out = settings::kDefaultApiBase;
  if (!out.ends_with("/api")) {
    while (out.ends_with('/')) out.pop_back();
    out += "/api";
  }
  return out;
}

}  // namespace velmo::server
