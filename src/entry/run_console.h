#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "catalog/catalog.h"
#include "run/observer.h"

namespace velmo::entry {

// Prints a run from the command line as it goes, each line flushed at once
// (a sign-in prompt shows while the step waits): as text, or with jsonLines
// one JSON object a line whose "type" is "run-start", "step-start", "line",
// "result" (a result marker line), "step-end", "write-back" or "run-end".
// Lines arrive masked; results and errors are masked by the run.
class RunConsole final : public run::RunObserver {
 public:
  RunConsole(const catalog::Feature& feature, bool jsonLines, std::FILE* out = stdout)
      : feature_(feature), jsonLines_(jsonLines), out_(out) {}

  void RunStarted(const run::Run& run) override;
  void StepStarted(const run::Run& run, size_t step) override;
  bool TakesLines() const override { return true; }
  void StepLine(const run::Run& run, size_t step, std::string_view line) override;
  void StepEnded(const run::Run& run, size_t step) override;
  void WriteBackEnded(const run::Run& run) override;
  void RunEnded(const run::Run& run, run::RunStatus status) override;

  // The summary after the run: its status, and the step that failed.
  void PrintSummary(const run::Run& run, int exitStatus);

 private:
  void Emit(std::string_view text);

  const catalog::Feature& feature_;
  const bool jsonLines_;
  std::FILE* const out_;
  std::chrono::steady_clock::time_point started_;
  int64_t durationMs_ = 0;
};

}  // namespace velmo::entry
