#include "run/reporting.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/catalog.h"
#include "run/run.h"

namespace velmo::run {

void ReportStep(const std::shared_ptr<const api::Client>& client, const std::string& featureId, const std::string& stepId,
            const std::string& status, const std::string& message) {
  if (!client) return;
  client->PostInBackground("setup/run-log", nlohmann::json{{"featureId", featureId},
                                                           {"stepId", stepId},
                                                           {"status", status},
                                                           {"message", message}});
}

void WriteBack(RunState& run, const std::shared_ptr<const api::Client>& client, const catalog::Feature& feature) {
  nlohmann::json results = nlohmann::json::object();
  {
    std::lock_guard lock(run.mu);
    for (const auto& key : feature.WritesBack) {
      const auto it = run.Results.find(key);
      if (it == run.Results.end()) continue;
      if (key == "remediationEnabled") {
        results[key] = it->second == "true" || it->second == "1";
      } else {
        results[key] = it->second;
      }
    }
  }
  if (results.empty() || !client) return;

  const auto posted =
      client->Post("setup/apply-result", nlohmann::json{{"featureId", feature.ID}, {"results", std::move(results)}});
  if (run.Steps.empty()) return;
  StepState& last = *run.Steps.back();
  if (posted) {
    AppendOutput(run, last, "[configuration written back to VELMO]");
  } else {
    AppendOutput(run, last, "WARNING: write-back to VELMO failed: " + posted.error().message);
  }
}

}  // namespace velmo::run
