#include "run/run.h"

#include <algorithm>

#include "catalog/catalog.h"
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

// The secrets worth masking, each once.
std::vector<std::string> UsableSecrets(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < Run::kMinSecretSize; });
  std::sort(secrets.begin(), secrets.end());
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

std::string_view WriteBackName(WriteBackOutcome outcome) {
  switch (outcome) {
    case WriteBackOutcome::kNone: return "none";
    case WriteBackOutcome::kSent: return "sent";
    case WriteBackOutcome::kFailed: return "failed";
  }
  return "";
}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kUnreachable: return "unreachable";
    case ErrorKind::kHttpStatus: return "http-status";
    case ErrorKind::kProgramStart: return "start";
    case ErrorKind::kExitStatus: return "exit-status";
    case ErrorKind::kSignal: return "signal";
    case ErrorKind::kDownload: return "download";
    case ErrorKind::kDigest: return "digest";
    case ErrorKind::kTemplate: return "template";
    case ErrorKind::kInvalidStep: return "invalid-step";
    case ErrorKind::kUnsupportedKind: return "unsupported-kind";
    case ErrorKind::kFile: return "file";
    case ErrorKind::kTooLarge: return "too-large";
  }
  return "other";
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
      mask_(secrets_),
      startedAt_(Clock::now()),
      records_(steps_.size()) {}

std::string Run::Mask(std::string_view text, LinePiece piece) const { return mask_.Apply(text, piece); }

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

void Run::AppendOutput(size_t step, std::string_view line, LinePiece piece) {
  // Parsing, masking and encoding happen before the lock is taken. The
  // result keeps its value as the line gave it.
  auto marker = ParseResultMarker(line);
  const std::optional<std::string> masked = mask_.Find(line, piece);
  EncodedLine encoded = EncodeLine(masked ? std::string_view(*masked) : line);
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
    record.errorKind = outcome.error().kind;
    record.errorCode = outcome.error().code;
  }
  return true;
}

void Run::EndWriteBack(const Status& outcome, std::string_view line) {
  std::optional<EncodedLine> encoded;
  if (!steps_.empty()) encoded = EncodeLine(Mask(line));
  Error error;
  if (!outcome) {
    error = outcome.error();
    error.message = Mask(error.message);
  }
  MutexLock lock(mu_);
  if (encoded && !records_.back().closed) records_.back().output.Append(std::move(*encoded));
  writeBack_ = outcome ? WriteBackOutcome::kSent : WriteBackOutcome::kFailed;
  writeBackError_ = std::move(error);
}

void Run::Finish(RunStatus status) {
  const Clock::time_point now = Clock::now();
  MutexLock lock(mu_);
  if (done_) return;
  status_ = status;
  done_ = true;
  finishedAt_ = now;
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
    record.errorKind = ErrorKind::kCancelled;
    record.errorCode = 0;
    record.finishedAt = now;
    record.output.Append(std::move(errorLine));
    record.closed = true;
    cancelled_ = true;
    cancelledStep_ = target;
    status_ = RunStatus::kFailed;
    done_ = true;
    finishedAt_ = now;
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
    snapshot.writeBack = writeBack_;
    snapshot.writeBackError = writeBackError_;
    for (size_t i = 0; i < records_.size(); ++i) {
      RunSnapshot::Step& step = snapshot.steps[i];
      const StepRecord& record = records_[i];
      step.status = record.status;
      step.error = record.error;
      step.errorKind = record.errorKind;
      step.errorCode = record.errorCode;
      step.output = record.output.View();
      step.startedAt = record.startedAt;
      step.finishedAt = record.finishedAt;
      step.doneIn = record.doneIn;
    }
  }
  // A value that holds a secret anywhere shows it masked.
  for (auto& [key, value] : snapshot.results) {
    if (auto masked = mask_.Find(value)) value = std::move(*masked);
  }
  return snapshot;
}

RunSummary Run::Summary() const {
  MutexLock lock(mu_);
  return RunSummary{.id = id_,
                    .featureId = featureId_,
                    .status = status_,
                    .done = done_,
                    .cancelled = cancelled_,
                    .startedAt = startedAt_,
                    .finishedAt = finishedAt_};
}

std::vector<std::string> SecretValues(const catalog::Feature& feature,
                                      const std::map<std::string, std::string>& variables) {
  std::vector<std::string> secrets;
  for (const auto& variable : feature.variables) {
    if (!variable.secret && variable.type != "password") continue;
    if (variable.type == "boolean" || variable.type == "select") continue;
    const auto it = variables.find(variable.key);
    if (it != variables.end()) secrets.push_back(it->second);
  }
  return secrets;
}

}  // namespace velmo::run
