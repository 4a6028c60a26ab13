#include "run/run.h"

#include "catalog/catalog.h"
#include "run/result_marker.h"

namespace velmo::run {
namespace {

std::vector<StepInfo> StepsOf(const catalog::Feature& feature) {
  std::vector<StepInfo> steps;
  steps.reserve(feature.steps.size());
  for (const auto& s : feature.steps) steps.push_back(StepInfo{.id = s.id, .label = s.label, .kind = s.kind});
  return steps;
}

}  // namespace

std::string_view StatusName(StepStatus status) {
  switch (status) {
    case StepStatus::kPending: return "pending";
    case StepStatus::kRunning: return "running";
    case StepStatus::kSuccess: return "success";
    case StepStatus::kFailed: return "failed";
  }
  return "";
}

std::string_view StatusName(RunStatus status) {
  switch (status) {
    case RunStatus::kRunning: return "running";
    case RunStatus::kSuccess: return "success";
    case RunStatus::kFailed: return "failed";
  }
  return "";
}

Run::Run(std::string id, const catalog::Feature& feature)
    : id_(std::move(id)), featureId_(feature.id), steps_(StepsOf(feature)), records_(steps_.size()) {}

void Run::StartStep(size_t step) {
  MutexLock lock(mu_);
  records_[step].status = StepStatus::kRunning;
}

void Run::AppendOutput(size_t step, std::string_view line) {
  // Encoding and parsing happen before the lock is taken.
  auto marker = ParseResultMarker(line);
  EncodedLine encoded = EncodeLine(line);
  MutexLock lock(mu_);
  records_[step].output.Append(std::move(encoded));
  if (marker) results_[std::move(marker->key)] = std::move(marker->value);
}

void Run::SetResult(const std::string& key, std::string value) {
  MutexLock lock(mu_);
  results_[key] = std::move(value);
}

void Run::FinishStep(size_t step, const Status& outcome) {
  MutexLock lock(mu_);
  StepRecord& record = records_[step];
  if (outcome) {
    record.status = StepStatus::kSuccess;
  } else {
    record.status = StepStatus::kFailed;
    record.error = outcome.error().message;
  }
}

void Run::Finish(RunStatus status) {
  MutexLock lock(mu_);
  status_ = status;
  done_ = true;
}

std::map<std::string, std::string> Run::Results() const {
  MutexLock lock(mu_);
  return results_;
}

RunSnapshot Run::Snapshot() const {
  RunSnapshot snapshot;
  snapshot.id = id_;
  snapshot.featureId = featureId_;
  snapshot.steps.resize(steps_.size());
  for (size_t i = 0; i < steps_.size(); ++i) snapshot.steps[i].info = steps_[i];
  MutexLock lock(mu_);
  snapshot.status = status_;
  snapshot.done = done_;
  snapshot.results = results_;
  for (size_t i = 0; i < records_.size(); ++i) {
    snapshot.steps[i].status = records_[i].status;
    snapshot.steps[i].error = records_[i].error;
    snapshot.steps[i].output = records_[i].output.View();
  }
  return snapshot;
}

}  // namespace velmo::run
