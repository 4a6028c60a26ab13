#include "steps/api_step.h"

#include "api/client.h"
#include "catalog/catalog.h"
#include "run/run.h"
#include "steps/substitute.h"

namespace velmo::steps {

nlohmann::json BuildApiBody(const catalog::Step& step, const std::map<std::string, std::string>& vars) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [name, tmpl] : step.APIBodyTemplate) {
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

Status RunApiStep(run::RunState& run, run::StepState& step, const std::map<std::string, std::string>& vars,
                  const std::shared_ptr<const api::Client>& client, const catalog::Step& catStep) {
  if (catStep.APIRoute.empty()) return Fail("api step missing route");
  const nlohmann::json body = BuildApiBody(catStep, vars);
  run::AppendOutput(run, step, "POST /api/" + catStep.APIRoute);
  if (!client) return Fail("not connected");
  auto reply = client->Post(catStep.APIRoute, body);
  if (!reply) return std::unexpected(reply.error());
  run::AppendOutput(run, step, *reply);

  // Only a JSON object yields results; with repeated members the last counts.
  const auto decoded = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return {};
  for (const char* name : {"key", "apiKey", "id", "webhookUrl"}) {
    const auto it = decoded.find(name);
    if (it == decoded.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty()) continue;
    std::lock_guard lock(run.mu);
    run.Results[name] = value;
  }
  return {};
}

}  // namespace velmo::steps
