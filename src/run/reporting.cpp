#include "run/reporting.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "catalog/catalog.h"
#include "common/mutex.h"
#include "run/run.h"

namespace velmo::run {

namespace {

// The step reports of the process still under way, so that an interrupted
// wizard can give them a moment to leave.
class ReportsInFlight {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
  }
  void Done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --count_;
    cv_.SignalAll();
  }
  bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (count_ > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      cv_.WaitFor(left);
    }
    return count_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: report callbacks may come while the process exits.
ReportsInFlight& Reports() {
  static auto* reports = new ReportsInFlight();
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

bool WaitForReports(std::chrono::milliseconds timeout) { return Reports().WaitFor(timeout); }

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

  const auto posted = client->Post(
      "setup/apply-result", nlohmann::json{{"featureId", feature.id}, {"results", std::move(results)}}, {},
      run.StopToken());
  if (run.StepCount() == 0 || run.CancelRequested()) return;
  const size_t last = run.StepCount() - 1;
  if (posted) {
    run.AppendOutput(last, "[configuration written back to VELMO]");
  } else {
    run.AppendOutput(last, "WARNING: write-back to VELMO failed: " + posted.error().message);
  }
}

}  // namespace velmo::run
