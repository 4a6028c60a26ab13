#include "server/connect_request.h"

#include "common/json_read.h"
#include "common/trim.h"
#include "page/program_settings.h"

namespace velmo::server {

std::optional<ConnectRequest> ReadConnectRequest(std::string_view body) {
  const auto value = ParseFirstJsonValue(body);
  if (!value) return std::nullopt;
  ConnectRequest request;
  if (value->IsNull()) return request;
  if (!value->IsObject()) return std::nullopt;
  auto base = StringMember(*value, "APIBase");
  auto key = StringMember(*value, "APIKey");
  if (!base || !key) return std::nullopt;
  request.apiBase = std::move(*base);
  request.apiKey = std::move(*key);
  return request;
}

std::string NormalizeApiBase(std::string_view base) {
  std::string out(TrimSpace(base));
  if (out.empty()) out = page::DefaultApiBase();
  while (out.ends_with('/')) out.pop_back();
  if (!out.ends_with("/api")) out += "/api";
  return out;
}

}  // namespace velmo::server
