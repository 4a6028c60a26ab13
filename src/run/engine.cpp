#include "run/engine.h"

#include <atomic>

#include <fmt/format.h>

#include "api/client.h"
#include "common/quote.h"
#include "run/observer.h"
#include "run/reporting.h"
#include "run/run.h"
#include "steps/api_step.h"
#include "steps/script_step.h"
#include "steps/step_output.h"

namespace velmo::run {
namespace {

constexpr std::string_view kManualLine = "[manual step \xE2\x80\x94 operator action required]";

}  // namespace

std::string UnsupportedKindMessage(const std::string& kind) { return "unsupported step kind " + Quote(kind); }

namespace {

// Tells nobody anything: the observer of a run that has none.
RunObserver& NoObserver() {
  static RunObserver none;
  return none;
}

// A step's output within its run; an observer that takes lines sees each one
// masked as the run stores it.
class StepOutputOfRun final : public steps::StepOutput {
 public:
  StepOutputOfRun(Run& run, size_t step, RunObserver& observer)
      : run_(run), step_(step), observer_(observer.TakesLines() ? &observer : nullptr) {}
  void AppendLine(std::string_view line) override { AppendPiece(line, {}); }
  void AppendPiece(std::string_view line, LinePiece piece) override {
    run_.AppendOutput(step_, line, piece);
    if (observer_ != nullptr) observer_->StepLine(run_, step_, run_.Mask(line, piece));
  }
  void SetResult(const std::string& key, std::string value) override { run_.SetResult(key, std::move(value)); }
  std::stop_token StopToken() const override { return run_.StopToken(); }

 private:
  Run& run_;
  const size_t step_;
  RunObserver* const observer_;  // none when it takes no lines
};

}  // namespace

std::map<std::string, std::string> BuildVariables(const Run& run, const RunInputs& inputs) {
  std::map<std::string, std::string> vars = inputs.variables;
  vars["organizationId"] = inputs.context.organizationId;
  vars["tenantId"] = inputs.context.tenantId;
  for (auto& [key, value] : run.Results()) vars[key] = std::move(value);
  return vars;
}

void RunFeature(Run& run, const RunInputs& inputs) {
  RunObserver& observer = inputs.observer != nullptr ? *inputs.observer : NoObserver();
  // However the run ends, the observer hears of it last, before the run is
  // marked done (a run that a cancel ended is done already, "failed").
  const auto end = [&](RunStatus status) {
    observer.RunEnded(run, status);
    run.Finish(status);
  };
  observer.RunStarted(run);
  const std::string& featureId = inputs.feature.id;
  // Messages leave the machine only with the run's secrets masked.
  const auto report = [&](size_t step, const std::string& status, std::string_view message) {
    ReportStep(inputs.client.get(), featureId, inputs.feature.steps[step].id, status, run.Mask(message));
  };
  // A cancel reports the step it ended at once, on the cancelling thread,
  // while a running step is still being wound down here. (Between two steps
  // it ends the next one, which is reported failed without having started.)
  // The run task reports it too before it returns, once for both: a stop
  // callback that has not begun when the task leaves is never called.
  std::atomic<bool> cancelReported{false};
  const auto reportCancel = [&] {
    if (cancelReported.exchange(true)) return;
    if (const auto step = run.CancelledStep()) report(*step, "failed", kCancelledMessage);
  };
  std::stop_callback onCancel(run.StopToken(), reportCancel);

  for (size_t i = 0; i < inputs.feature.steps.size(); ++i) {
    const catalog::Step& step = inputs.feature.steps[i];
    // Done in an earlier run: not run again, not reported.
    if (run.Skipped(i)) continue;
    StepOutputOfRun output(run, i, observer);
    // A cancel has ended the run, and this step (before it started), already.
    if (!run.StartStep(i)) {
      if (run.CancelledStep() == i) observer.StepEnded(run, i);
      reportCancel();
      end(RunStatus::kFailed);
      return;
    }
    observer.StepStarted(run, i);
    report(i, "started", "");

    Status outcome;
    if (step.kind == "api") {
      outcome = steps::RunApiStep(step, BuildVariables(run, inputs), inputs.client.get(), output);
    } else if (step.kind == "bash" || step.kind == "powershell") {
      outcome = steps::RunScriptStep(step, BuildVariables(run, inputs), inputs.scratchDir, output, inputs.download,
                                     inputs.network);
    } else if (step.kind == "manual") {
      output.AppendLine(kManualLine);
      if (!step.manualInstructions.empty()) output.AppendLine(step.manualInstructions);
    } else {
      outcome = Fail(ErrorKind::kUnsupportedKind, UnsupportedKindMessage(step.kind));
    }

    // A cancel has ended the step, and the run, already.
    if (!run.FinishStep(i, outcome)) {
      observer.StepEnded(run, i);
      reportCancel();
      end(RunStatus::kFailed);
      return;
    }
    if (outcome) {
      observer.StepEnded(run, i);
      report(i, "success", "");
      continue;
    }
    const std::string& message = outcome.error().message;
    output.AppendLine("ERROR: " + message);
    observer.StepEnded(run, i);
    report(i, "failed", message);
    if (step.optional) continue;
    end(RunStatus::kFailed);
    return;
  }

  // Past the last step a cancel changes nothing: the write-back is made and
  // the run ends with its real outcome.
  if (!inputs.feature.writesBack.empty()) {
    WriteBack(run, inputs.client.get(), inputs.feature);
    observer.WriteBackEnded(run);
  }
  end(RunStatus::kSuccess);
}

}  // namespace velmo::run
