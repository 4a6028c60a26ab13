#include "server/run_request.h"

#include <nlohmann/json.hpp>

#include "catalog/json_read.h"

namespace velmo::server {

std::optional<RunRequest> ParseRunRequest(std::string_view body) {
  const auto value = catalog::ParseFirstJsonValue(body);
  if (!value) return std::nullopt;
  RunRequest request;
  if (value->is_null()) return request;
  if (!value->is_object()) return std::nullopt;

  auto featureId = catalog::StringMember(*value, "featureId");
  if (!featureId) return std::nullopt;
  request.featureId = std::move(*featureId);
  auto resumeFrom = catalog::StringMember(*value, "resumeFrom");
  if (!resumeFrom) return std::nullopt;
  request.resumeFrom = std::move(*resumeFrom);

  const auto* vars = catalog::FindMember(*value, "variables");
  if (vars == nullptr || vars->is_null()) return request;
  if (!vars->is_object()) return std::nullopt;
  for (auto it = vars->begin(); it != vars->end(); ++it) {
    if (it.value().is_null()) {
      request.variables[it.key()] = "";
    } else if (it.value().is_string()) {
      request.variables[it.key()] = it.value().get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return request;
}

}  // namespace velmo::server
