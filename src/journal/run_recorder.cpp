#include "journal/run_recorder.h"

#include <algorithm>

#include "build_settings.h"
#include "journal/journal.h"
#include "run/run.h"

namespace velmo::journal {
namespace {

int64_t MillisBetween(const std::optional<run::Clock::time_point>& from,
                      const std::optional<run::Clock::time_point>& to) {
  if (!from || !to) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
}

}  // namespace

void RunRecorder::RunStarted(const run::Run& run) {
  started_ = std::chrono::steady_clock::now();
  const std::vector<std::string> secrets = run::SecretValues(context_.feature, context_.variables);
  Record variables = Record::object();
  for (const auto& [key, value] : context_.variables) {
    const bool secret = std::find(secrets.begin(), secrets.end(), value) != secrets.end() && !value.empty();
    variables[key] = secret ? std::string(run::kMask) : run.Mask(value);
  }
  journal_.Append("run-start", Record{{"runId", run.Id()},
                                      {"featureId", context_.feature.id},
                                      {"featureName", context_.feature.name},
                                      {"organizationId", context_.organizationId},
                                      {"version", settings::kVersion},
                                      {"catalogSha256", context_.catalogSha256},
                                      {"variables", std::move(variables)}});
}

void RunRecorder::StepStarted(const run::Run& run, size_t step) {
  resultsBefore_ = run.Snapshot().results;
  const run::StepInfo& info = run.Step(step);
  journal_.Append("step-start", Record{{"runId", run.Id()},
                                       {"step", step + 1},
                                       {"stepId", info.id},
                                       {"label", info.label},
                                       {"kind", info.kind}});
}

void RunRecorder::StepEnded(const run::Run& run, size_t step) {
  const run::RunSnapshot snapshot = run.Snapshot();
  const run::RunSnapshot::Step& state = snapshot.steps[step];
  Record record{{"runId", run.Id()},
                {"step", step + 1},
                {"stepId", state.info.id},
                {"status", std::string(run::StatusName(state.status))}};
  if (state.status == run::StepStatus::kFailed) {
    record["error"] = state.error;
    record["errorKind"] = std::string(run::ErrorKindName(state.errorKind));
    if (state.errorKind == ErrorKind::kExitStatus) record["exitStatus"] = state.errorCode;
  }
  if (step < context_.feature.steps.size()) {
    const catalog::Step& defined = context_.feature.steps[step];
    if (defined.kind == "bash" || defined.kind == "powershell") {
      record["scriptUrl"] = run.Mask(defined.scriptUrl);
      record["scriptSha256"] = defined.scriptSha256;
    }
  }
  record["durationMs"] = MillisBetween(state.startedAt, state.finishedAt);
  record["outputBytes"] = state.output.RawSize();
  // Snapshots show results masked; a step's are those it added or changed.
  Record results = Record::object();
  for (const auto& [key, value] : snapshot.results) {
    const auto before = resultsBefore_.find(key);
    if (before == resultsBefore_.end() || before->second != value) results[key] = value;
  }
  record["results"] = std::move(results);
  journal_.Append("step-end", record);
}

void RunRecorder::WriteBackEnded(const run::Run& run) {
  const run::RunSnapshot snapshot = run.Snapshot();
  Record keys = Record::array();
  for (const std::string& key : context_.feature.writesBack) {
    if (snapshot.results.contains(key)) keys.push_back(key);
  }
  Record record{{"runId", run.Id()}, {"keys", std::move(keys)}, {"outcome", std::string(run::WriteBackName(snapshot.writeBack))}};
  if (snapshot.writeBack == run::WriteBackOutcome::kFailed) record["error"] = snapshot.writeBackError.message;
  journal_.Append("write-back", record);
}

void RunRecorder::RunEnded(const run::Run& run, run::RunStatus status) {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  journal_.Append("run-end",
                  Record{{"runId", run.Id()},
                         {"status", std::string(run::StatusName(status))},
                         {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
}

}  // namespace velmo::journal
