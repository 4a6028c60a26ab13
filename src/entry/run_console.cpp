#include "entry/run_console.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "run/diagnosis.h"
#include "run/result_marker.h"
#include "run/run.h"

namespace velmo::entry {
namespace {

using Json = nlohmann::ordered_json;

std::string JsonLine(const Json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int64_t MillisBetween(const std::optional<run::Clock::time_point>& from,
                      const std::optional<run::Clock::time_point>& to) {
  if (!from || !to) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
}

std::string Seconds(int64_t millis) { return fmt::format("{:.1f} s", static_cast<double>(millis) / 1000.0); }

}  // namespace

void RunConsole::Emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void RunConsole::RunStarted(const run::Run& run) {
  started_ = std::chrono::steady_clock::now();
  if (jsonLines_) {
    Emit(JsonLine(Json{{"type", "run-start"},
                       {"runId", run.Id()},
                       {"featureId", feature_.id},
                       {"featureName", feature_.name},
                       {"steps", run.StepCount()}}));
    return;
  }
  Emit(fmt::format("Running \"{}\" ({}), {} step{}\n", feature_.name, feature_.id, run.StepCount(),
                   run.StepCount() == 1 ? "" : "s"));
}

void RunConsole::StepStarted(const run::Run& run, size_t step) {
  const run::StepInfo& info = run.Step(step);
  if (jsonLines_) {
    Emit(JsonLine(Json{{"type", "step-start"},
                       {"step", step + 1},
                       {"stepId", info.id},
                       {"label", info.label},
                       {"kind", info.kind}}));
    return;
  }
  Emit(fmt::format("\n[{}/{}] {} ({})\n", step + 1, run.StepCount(), info.label, info.kind));
}

void RunConsole::StepLine(const run::Run& run, size_t step, std::string_view line) {
  const auto marker = run::ParseResultMarker(line);
  if (jsonLines_) {
    Json record{{"type", marker ? "result" : "line"}, {"step", step + 1}, {"stepId", run.Step(step).id}};
    if (marker) {
      record["key"] = marker->key;
      record["value"] = marker->value;
    } else {
      record["text"] = line;
    }
    Emit(JsonLine(record));
    return;
  }
  if (marker) {
    Emit(fmt::format("    result: {} = {}\n", marker->key, marker->value));
  } else {
    Emit(fmt::format("    {}\n", line));
  }
}

void RunConsole::StepEnded(const run::Run& run, size_t step) {
  const run::RunSnapshot snapshot = run.Snapshot();
  const run::RunSnapshot::Step& state = snapshot.steps[step];
  const int64_t millis = MillisBetween(state.startedAt, state.finishedAt);
  const auto diagnosis = run::DiagnoseStep(state);
  if (jsonLines_) {
    Json record{{"type", "step-end"},
                {"step", step + 1},
                {"stepId", state.info.id},
                {"status", std::string(run::StatusName(state.status))},
                {"durationMs", millis}};
    if (state.status == run::StepStatus::kFailed) {
      record["error"] = state.error;
      record["errorKind"] = std::string(run::ErrorKindName(state.errorKind));
      if (state.errorCode != 0) record["errorCode"] = state.errorCode;
      if (diagnosis) record["diagnosis"] = Json{{"cause", diagnosis->cause}, {"fix", diagnosis->fix}};
    }
    Emit(JsonLine(record));
    return;
  }
  if (state.status != run::StepStatus::kFailed) {
    Emit(fmt::format("[{}/{}] {} in {}\n", step + 1, run.StepCount(), run::StatusName(state.status), Seconds(millis)));
    return;
  }
  std::string text = fmt::format("[{}/{}] failed in {}: {}\n", step + 1, run.StepCount(), Seconds(millis), state.error);
  if (diagnosis) text += fmt::format("    cause: {}\n    fix: {}\n", diagnosis->cause, diagnosis->fix);
  Emit(text);
}

void RunConsole::WriteBackEnded(const run::Run& run) {
  const run::RunSnapshot snapshot = run.Snapshot();
  if (jsonLines_) {
    Json record{{"type", "write-back"}, {"outcome", std::string(run::WriteBackName(snapshot.writeBack))}};
    if (snapshot.writeBack == run::WriteBackOutcome::kFailed) record["error"] = snapshot.writeBackError.message;
    Emit(JsonLine(record));
    return;
  }
  switch (snapshot.writeBack) {
    case run::WriteBackOutcome::kSent: Emit("\nResults written back to the platform\n"); break;
    case run::WriteBackOutcome::kFailed:
      Emit(fmt::format("\nResults NOT written back: {}\n", snapshot.writeBackError.message));
      break;
    case run::WriteBackOutcome::kNone: Emit("\nNo results to write back\n"); break;
  }
}

void RunConsole::RunEnded(const run::Run& /*run*/, run::RunStatus /*status*/) {
  durationMs_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

void RunConsole::PrintSummary(const run::Run& run, int exitStatus) {
  const run::RunSnapshot snapshot = run.Snapshot();
  std::optional<size_t> failed;
  size_t done = 0;
  for (size_t i = 0; i < snapshot.steps.size(); ++i) {
    const run::StepStatus status = snapshot.steps[i].status;
    if (status == run::StepStatus::kSuccess || status == run::StepStatus::kSkipped) ++done;
    if (status == run::StepStatus::kFailed && !snapshot.steps[i].info.optional && !failed) failed = i;
  }
  if (jsonLines_) {
    Json record{{"type", "run-end"},
                {"runId", snapshot.id},
                {"status", std::string(run::StatusName(snapshot.status))},
                {"durationMs", durationMs_},
                {"exitStatus", exitStatus},
                {"results", snapshot.results}};
    if (failed) {
      record["failedStep"] = *failed + 1;
      record["failedStepId"] = snapshot.steps[*failed].info.id;
    }
    Emit(JsonLine(record));
    return;
  }
  std::string text = fmt::format("\nRun {} {}: {} of {} steps done in {}\n", snapshot.id,
                                 run::StatusName(snapshot.status), done, snapshot.steps.size(), Seconds(durationMs_));
  if (failed) {
    const run::RunSnapshot::Step& step = snapshot.steps[*failed];
    text += fmt::format("Failed at step {} \"{}\": {}\n", *failed + 1, step.info.label, step.error);
  }
  for (const auto& [key, value] : snapshot.results) text += fmt::format("  {} = {}\n", key, value);
  Emit(text);
}

}  // namespace velmo::entry
