#include "server/run_request.h"

#include "common/json_read.h"

namespace velmo::server {

std::optional<RunRequest> ParseRunRequest(std::string_view body) {
  const auto value = ParseFirstJsonValue(body);
  if (!value) return std::nullopt;
  RunRequest request;
  if (value->IsNull()) return request;
  if (!value->IsObject()) return std::nullopt;

  auto featureId = StringMember(*value, "featureId");
  if (!featureId) return std::nullopt;
  request.featureId = std::move(*featureId);
  auto resumeFrom = StringMember(*value, "resumeFrom");
  if (!resumeFrom) return std::nullopt;
  request.resumeFrom = std::move(*resumeFrom);

  const auto vars = FieldMember(*value, "variables", JsonValue::Type::kObject);
  if (!vars) return std::nullopt;
  if (*vars == nullptr) return request;
  // A null value is the empty text unless another occurrence of the same name
  // holds a string; the last string counts.
  for (const auto& [name, member] : (*vars)->members) {
    std::string& entry = request.variables[name];
    if (member.IsNull()) continue;
    if (!member.IsString()) return std::nullopt;
    entry = member.text;
  }
  return request;
}

}  // namespace velmo::server
