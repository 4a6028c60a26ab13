#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "run/output.h"

namespace velmo::catalog {
struct Feature;
}

namespace velmo::run {

enum class StepStatus { kPending, kRunning, kSuccess, kFailed };
enum class RunStatus { kRunning, kSuccess, kFailed };

// The words the status reply uses: "pending", "running", "success", "failed".
std::string_view StatusName(StepStatus status);
std::string_view StatusName(RunStatus status);

// What a run knows of a step from the catalog; fixed when the run is made.
struct StepInfo {
  std::string id;
  std::string label;
  std::string kind;
};

// Copies of a run taken in one hold of its lock; the outputs share their
// blocks with the run.
struct RunSnapshot {
  struct Step {
    StepInfo info;
    StepStatus status = StepStatus::kPending;
    std::string error;  // the failure's message; empty when none
    OutputView output;
  };
  std::string id;
  std::string featureId;
  RunStatus status = RunStatus::kRunning;
  bool done = false;
  std::map<std::string, std::string> results;
  std::vector<Step> steps;
};

// One execution of one catalog feature. The engine's run task changes it
// step by step; status requests take snapshots of it at any time. Every
// operation takes the run's own lock for one short update or copy and never
// calls out while holding it, so the lock is never held together with any
// other. A step index must be below StepCount().
class Run {
 public:
  // A run that is "running", with one "pending" step per catalog step.
  Run(std::string id, const catalog::Feature& feature);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& Id() const { return id_; }
  const std::string& FeatureId() const { return featureId_; }
  size_t StepCount() const { return steps_.size(); }
  const StepInfo& Step(size_t step) const { return steps_[step]; }

  // The step is now "running".
  void StartStep(size_t step) EXCLUDES(mu_);

  // Appends a line and a line feed to the step's output; a result marker
  // line also records its result.
  void AppendOutput(size_t step, std::string_view line) EXCLUDES(mu_);

  // Records a result; a later one with the same key replaces it.
  void SetResult(const std::string& key, std::string value) EXCLUDES(mu_);

  // The step is "success" when outcome is, else "failed" with its message.
  void FinishStep(size_t step, const Status& outcome) EXCLUDES(mu_);

  // The run is over: "success" or "failed", and done.
  void Finish(RunStatus status) EXCLUDES(mu_);

  // A copy of the results so far.
  std::map<std::string, std::string> Results() const EXCLUDES(mu_);

  // Everything a status reply shows, taken at once.
  RunSnapshot Snapshot() const EXCLUDES(mu_);

 private:
  struct StepRecord {
    StepStatus status = StepStatus::kPending;
    std::string error;
    OutputStore output;
  };

  const std::string id_;
  const std::string featureId_;
  const std::vector<StepInfo> steps_;

  mutable Mutex mu_;
  RunStatus status_ GUARDED_BY(mu_) = RunStatus::kRunning;
  bool done_ GUARDED_BY(mu_) = false;
  std::vector<StepRecord> records_ GUARDED_BY(mu_);
  std::map<std::string, std::string> results_ GUARDED_BY(mu_);
};

}  // namespace velmo::run
