#include "steps/api_step.h"

#include "api/client.h"
#include "catalog/catalog.h"
#include "steps/step_output.h"
#include "steps/substitute.h"

namespace velmo::steps {

nlohmann::json BuildApiBody(const catalog::Step& step, const std::map<std::string, std::string>& vars) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [name, tmpl] : step.apiBodyTemplate) {
    std::string value = Substitute(tmpl, vars);
    if (value.empty()) continue;
    if (value == "true") {
      body[name] = true;
    } else if (value == "false") {
      body[name] = false;
    } else {
      body[name] = std::move(value);
    }
  }
  return body;
}

Status RunApiStep(const catalog::Step& step, const std::map<std::string, std::string>& vars,
                  const api::Client* client, StepOutput& output) {
  if (step.apiRoute.empty()) return Fail("api step missing route");
  const nlohmann::json body = BuildApiBody(step, vars);
  output.AppendLine("POST /api/" + step.apiRoute);
  if (client == nullptr) return Fail("not connected");
  auto reply = client->Post(step.apiRoute, body, output.StopToken());
  if (!reply) return std::unexpected(reply.error());
  output.AppendLine(*reply);

  // Only a JSON object yields results; with repeated members the last counts.
  const auto decoded = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return {};
  for (const char* name : {"key", "apiKey", "id", "webhookUrl"}) {
    const auto it = decoded.find(name);
    if (it == decoded.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty()) continue;
    output.SetResult(name, value);
  }
  return {};
}

}  // namespace velmo::steps
