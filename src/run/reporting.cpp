#include "run/reporting.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/catalog.h"
#include "common/in_flight.h"
#include "common/no_destructor.h"
#include "run/run.h"

namespace velmo::run {

namespace {

// The step reports of the process still under way, so that an interrupted
// wizard can give them a moment to leave. Never destroyed: report callbacks
// may come while the process exits.
InFlight& Reports() {
  static NoDestructor<InFlight> reports;
  return *reports;
}

}  // namespace

void ReportStep(const api::Client* client, const std::string& featureId, const std::string& stepId,
                const std::string& status, const std::string& message) {
  if (client == nullptr) return;
  Reports().Add();
  client->PostInBackground(
      "setup/run-log",
      nlohmann::json{{"featureId", featureId}, {"stepId", stepId}, {"status", status}, {"message", message}},
      [](const Result<std::string>&) { Reports().Done(); });
}

bool WaitForReports(std::chrono::milliseconds timeout) {
  return Reports().WaitUntilNone(std::chrono::steady_clock::now() + timeout);
}

void WriteBack(Run& run, const api::Client* client, const catalog::Feature& feature) {
  const std::map<std::string, std::string> known = run.Results();
  nlohmann::json results = nlohmann::json::object();
  for (const auto& key : feature.writesBack) {
    const auto it = known.find(key);
    if (it == known.end()) continue;
    if (key == "remediationEnabled") {
      results[key] = it->second == "true" || it->second == "1";
    } else {
      results[key] = it->second;
    }
  }
  if (results.empty() || client == nullptr) return;

  // A run past its last step is not cancelled (Run::Cancel): the post is
  // seen through and its outcome shown.
  const auto posted =
      client->Post("setup/apply-result", nlohmann::json{{"featureId", feature.id}, {"results", std::move(results)}});
  if (posted) {
    run.EndWriteBack({}, "[configuration written back to VELMO]");
  } else {
    run.EndWriteBack(std::unexpected(posted.error()), "WARNING: write-back to VELMO failed: " + posted.error().message);
  }
}

}  // namespace velmo::run
