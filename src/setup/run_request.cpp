#include "setup/run_request.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace velmo::setup {
namespace {

using nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The last member whose name matches, ignoring letter case.
const ordered_json* FindMemberFold(const ordered_json& object, std::string_view name) {
  const ordered_json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

}  // namespace

std::optional<RunRequest> ParseRunRequest(std::string_view body) {
  ordered_json value;
  try {
    // Reads one JSON value; what follows it is left unread.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
  RunRequest request;
  if (value.is_null()) return request;
  if (!value.is_object()) return std::nullopt;

  if (const auto* feature = FindMemberFold(value, "featureId"); feature != nullptr && !feature->is_null()) {
    if (!feature->is_string()) return std::nullopt;
    request.featureId = feature->get<std::string>();
  }
  if (const auto* vars = FindMemberFold(value, "variables"); vars != nullptr && !vars->is_null()) {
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
  }
  return request;
}

}  // namespace velmo::setup
