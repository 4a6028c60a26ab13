#include "setup/connect_request.h"

#include "build_settings.h"
#include "common/trim.h"
#include "setup/json_request.h"

namespace velmo::setup {

std::optional<connectRequest> ReadConnectRequest(std::string_view body) {
  const auto value = ParseFirstJSONValue(body);
  if (!value) return std::nullopt;
  connectRequest request;
  if (value->is_null()) return request;
  if (!value->is_object()) return std::nullopt;
  auto base = StringMember(*value, "APIBase");
  auto key = StringMember(*value, "APIKey");
  if (!base || !key) return std::nullopt;
  request.APIBase = std::move(*base);
  request.APIKey = std::move(*key);
  return request;
}

std::string NormalizeAPIBase(std::string_view base) {
  std::string out(TrimSpace(base));
  if (out.empty()) out = settings::kDefaultApiBase;
  if (!out.ends_with("/api")) {
    while (out.ends_with('/')) out.pop_back();
    out += "/api";
  }
  return out;
}

}  // namespace velmo::setup
