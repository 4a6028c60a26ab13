#include "setup/run_request.h"

#include <nlohmann/json.hpp>

#include "setup/json_request.h"

namespace velmo::setup {

std::optional<RunRequest> ParseRunRequest(std::string_view body) {
  const auto value = ParseFirstJSONValue(body);
  if (!value) return std::nullopt;
  RunRequest request;
  if (value->is_null()) return request;
  if (!value->is_object()) return std::nullopt;

  auto featureId = StringMember(*value, "featureId");
  if (!featureId) return std::nullopt;
  request.featureId = std::move(*featureId);

  const auto* vars = FindMember(*value, "variables");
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

}  // namespace velmo::setup
