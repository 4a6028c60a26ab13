#include "run/run.h"

#include <algorithm>

#include "catalog/catalog.h"
#include "common/json_text.h"
#include "run/result_marker.h"

namespace velmo::run {
namespace {

std::vector<StepInfo> StepsOf(const catalog::Feature& feature) {
  std::vector<StepInfo> steps;
  steps.reserve(feature.steps.size());
  for (const auto& s : feature.steps) {
    steps.push_back(StepInfo{.id = s.id, .label = s.label, .kind = s.kind, .optional = s.optional});
  }
  return steps;
}

// The secrets worth masking, longest first, so that a secret holding another
// is masked whole. Each also in the form JSON text gives it, as the wizard
// writes it into request bodies, which a platform may echo in a reply.
std::vector<std::string> UsableSecrets(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < Run::kMinSecretSize; });
  const size_t plain = secrets.size();
  for (size_t i = 0; i < plain; ++i) {
    std::string escaped;
    AppendJsonStringContent(escaped, secrets[i]);
    if (escaped != secrets[i]) secrets.push_back(std::move(escaped));
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

}  // namespace

std::string_view StatusName(StepStatus status) {
  switch (status) {
    case StepStatus::kPending: return "pending";
    case StepStatus::kRunning: return "running";
    case StepStatus::kSuccess: return "success";
    case StepStatus::kFailed: return "failed";
    case StepStatus::kSkipped: return "skipped";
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

Run::Run(std::string id, const catalog::Feature& feature, std::vector<std::string> secrets)
    : id_(std::move(id)),
      featureId_(feature.id),
      steps_(StepsOf(feature)),
      secrets_(UsableSecrets(std::move(secrets))),
      records_(steps_.size()) {}

std::string Run::Mask(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& secret : secrets_) {
      if (text.compare(i, secret.size(), secret) == 0) {
        out += kMask;
        i += secret.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

void Run::ResumeFrom(const RunSnapshot& earlier, const std::map<std::string, std::string>& earlierResults) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  for (const auto& [key, value] : earlierResults) results_[key] = value;
  for (size_t i = 0; i < records_.size() && i < earlier.steps.size(); ++i) {
    const RunSnapshot::Step& before = earlier.steps[i];
    if (before.info.id != steps_[i].id) continue;
    std::string doneIn;
    if (before.status == StepStatus::kSuccess) doneIn = earlier.id;
    if (before.status == StepStatus::kSkipped) doneIn = before.doneIn;
    if (doneIn.empty()) continue;
    StepRecord& record = records_[i];
    record.status = StepStatus::kSkipped;
    record.doneIn = doneIn;
    record.finishedAt = now;
    record.output.Append(EncodeLine(Mask("[done in " + doneIn + "]")));
  }
}

bool Run::Skipped(size_t step) const {
  MutexLock lock(mu_);
  return records_[step].status == StepStatus::kSkipped;
}

bool Run::StartStep(size_t step) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  if (cancelled_) return false;
  records_[step].status = StepStatus::kRunning;
  records_[step].startedAt = now;
  return true;
}

void Run::AppendOutput(size_t step, std::string_view line) {
  // Parsing, masking and encoding happen before the lock is taken. The
  // result keeps its value as the line gave it.
  auto marker = ParseResultMarker(line);
  EncodedLine encoded = secrets_.empty() ? EncodeLine(line) : EncodeLine(Mask(line));
  MutexLock lock(mu_);
  if (records_[step].closed) return;
  records_[step].output.Append(std::move(encoded));
  if (marker) results_[std::move(marker->key)] = std::move(marker->value);
}

void Run::SetResult(const std::string& key, std::string value) {
  MutexLock lock(mu_);
  results_[key] = std::move(value);
}

bool Run::FinishStep(size_t step, const Status& outcome) {
  const Clock::time_point now = Clock::now();
  std::string error = outcome ? std::string() : Mask(outcome.error().message);
  MutexLock lock(mu_);
  StepRecord& record = records_[step];
  if (record.closed) return false;
  record.finishedAt = now;
  if (outcome) {
    record.status = StepStatus::kSuccess;
  } else {
    record.status = StepStatus::kFailed;
    record.error = std::move(error);
  }
  return true;
}

void Run::Finish(RunStatus status) {
  MutexLock lock(mu_);
  if (done_) return;
  status_ = status;
  done_ = true;
}

Run::CancelOutcome Run::Cancel() {
  const Clock::time_point now = Clock::now();
  EncodedLine errorLine = EncodeLine("ERROR: " + std::string(kCancelledMessage));
  {
    MutexLock lock(mu_);
    if (done_) return CancelOutcome::kAlreadyEnded;
    // Steps run in order: the step to end is the running one, or else the
    // first still pending, unless a failure that ends the run comes first.
    std::optional<size_t> target;
    for (size_t i = 0; i < records_.size() && !target; ++i) {
      const StepStatus status = records_[i].status;
      if (status == StepStatus::kFailed && !steps_[i].optional) return CancelOutcome::kFinishing;
      if (status == StepStatus::kRunning || status == StepStatus::kPending) target = i;
    }
    if (!target) return CancelOutcome::kFinishing;
    StepRecord& record = records_[*target];
    record.status = StepStatus::kFailed;
    record.error = std::string(kCancelledMessage);
    record.finishedAt = now;
    record.output.Append(std::move(errorLine));
    record.closed = true;
    cancelled_ = true;
    cancelledStep_ = target;
    status_ = RunStatus::kFailed;
    done_ = true;
  }
  stop_.request_stop();
  return CancelOutcome::kCancelled;
}

std::optional<size_t> Run::CancelledStep() const {
  MutexLock lock(mu_);
  return cancelledStep_;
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
  {
    MutexLock lock(mu_);
    snapshot.status = status_;
    snapshot.done = done_;
    snapshot.results = results_;
    for (size_t i = 0; i < records_.size(); ++i) {
      RunSnapshot::Step& step = snapshot.steps[i];
      const StepRecord& record = records_[i];
      step.status = record.status;
      step.error = record.error;
      step.output = record.output.View();
      step.startedAt = record.startedAt;
      step.finishedAt = record.finishedAt;
      step.doneIn = record.doneIn;
    }
  }
  for (auto& [key, value] : snapshot.results) {
    if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) value = kMask;
  }
  return snapshot;
}

RunSummary Run::Summary() const {
  MutexLock lock(mu_);
  return RunSummary{.id = id_, .featureId = featureId_, .status = status_, .done = done_};
}

std::vector<std::string> SecretValues(const catalog::Feature& feature,
                                      const std::map<std::string, std::string>& variables) {
  std::vector<std::string> secrets;
  for (const auto& variable : feature.variables) {
    if (!variable.secret && variable.type != "password") continue;
    const auto it = variables.find(variable.key);
    if (it != variables.end()) secrets.push_back(it->second);
  }
  return secrets;
}

}  // namespace velmo::run
