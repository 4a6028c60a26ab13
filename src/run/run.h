#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/line_piece.h"
#include "common/mutex.h"
#include "run/output.h"
#include "run/secret_mask.h"

namespace velmo::catalog {
struct Feature;
}

namespace velmo::run {

enum class StepStatus { kPending, kRunning, kSuccess, kFailed, kSkipped };
enum class RunStatus { kRunning, kSuccess, kFailed };
// What became of the write-back: none made (yet), sent, or failed.
enum class WriteBackOutcome { kNone, kSent, kFailed };

using Clock = std::chrono::system_clock;

// The error of the step a cancel stops.
inline constexpr std::string_view kCancelledMessage = "cancelled by the operator";
// What a masked secret reads as.
inline constexpr std::string_view kMask = SecretMask::kMask;

// The words the status reply uses: "pending", "running", "success", "failed",
// and "skipped" for a step done in an earlier run.
std::string_view StatusName(StepStatus status);
std::string_view StatusName(RunStatus status);
// "none", "sent", "failed".
std::string_view WriteBackName(WriteBackOutcome outcome);
// The word a status reply gives a step's failure (the documented set of
// src/run/README.md): "cancelled", "unreachable", "http-status", "start",
// "exit-status", "signal", "download", "digest", "template", "invalid-step",
// "unsupported-kind", "file" or "other".
std::string_view ErrorKindName(ErrorKind kind);

// What a run knows of a step from the catalog; fixed when the run is made.
struct StepInfo {
  std::string id;
  std::string label;
  std::string kind;
  bool optional = false;  // its failure does not end the run
};

// Copies of a run taken in one hold of its lock; the outputs share their
// blocks with the run.
struct RunSnapshot {
  struct Step {
    StepInfo info;
    StepStatus status = StepStatus::kPending;
    std::string error;  // the failure's message; empty when none
    ErrorKind errorKind = ErrorKind::kOther;  // the failure's kind, when there is an error
    int64_t errorCode = 0;                    // the status it names (Error::code)
    OutputView output;
    std::optional<Clock::time_point> startedAt;
    std::optional<Clock::time_point> finishedAt;
    std::string doneIn;  // a skipped step: the run that did it
  };
  std::string id;
  std::string featureId;
  RunStatus status = RunStatus::kRunning;
  bool done = false;
  std::map<std::string, std::string> results;
  std::vector<Step> steps;
  WriteBackOutcome writeBack = WriteBackOutcome::kNone;
  Error writeBackError;  // when it failed, its message masked
};

// What the run list shows of a run.
struct RunSummary {
  std::string id;
  std::string featureId;
  RunStatus status = RunStatus::kRunning;
  bool done = false;
  bool cancelled = false;  // ended by Cancel
  Clock::time_point startedAt;
  std::optional<Clock::time_point> finishedAt;  // once done
};

// One execution of one catalog feature. The engine's run task changes it
// step by step; status requests take snapshots of it at any time. Every
// operation takes the run's own lock for one short update or copy and never
// calls out while holding it (Cancel calls out only after letting go), so the
// lock is never held together with any other. A step index must be below
// StepCount().
//
// Secrets: the run's secret values are masked (SecretMask: as they stand,
// JSON-escaped, percent-encoded and in base64) in each line as it is stored,
// in step errors and in the write-back's error; results keep their values but
// show masked in snapshots.
class Run {
 public:
  // A run that is "running", with one "pending" step per catalog step.
  // Secrets shorter than kMinSecretSize bytes are not masked.
  Run(std::string id, const catalog::Feature& feature, std::vector<std::string> secrets = {});
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  static constexpr size_t kMinSecretSize = SecretMask::kMinSize;

  const std::string& Id() const { return id_; }
  const std::string& FeatureId() const { return featureId_; }
  size_t StepCount() const { return steps_.size(); }
  const StepInfo& Step(size_t step) const { return steps_[step]; }

  // Starts from where an earlier, failed run of the same feature ended,
  // before this run's task starts: its results are taken over, and each step
  // that ended "success" there (or was skipped there) is "skipped" here, with
  // the output line "[done in <run id>]" naming the run that did it. Steps
  // are matched by position and id.
  void ResumeFrom(const RunSnapshot& earlier, const std::map<std::string, std::string>& earlierResults)
      EXCLUDES(mu_);

  // Whether the step was done in an earlier run and is not run here.
  bool Skipped(size_t step) const EXCLUDES(mu_);

  // The step is now "running". False, changing nothing, once the run has
  // been cancelled.
  bool StartStep(size_t step) EXCLUDES(mu_);

  // Appends a line and a line feed to the step's output; a result marker
  // line also records its result (with its value as it stands). Lines for a
  // step that a cancel ended are dropped. A piece of a longer line (piece)
  // is masked as far as the cuts allow (SecretMask).
  void AppendOutput(size_t step, std::string_view line, LinePiece piece = {}) EXCLUDES(mu_);

  // Records a result; a later one with the same key replaces it.
  void SetResult(const std::string& key, std::string value) EXCLUDES(mu_);

  // The step is "success" when outcome is, else "failed" with its message,
  // kind and code. False, changing nothing, when a cancel has ended the step
  // already.
  bool FinishStep(size_t step, const Status& outcome) EXCLUDES(mu_);

  // The run is over: "success" or "failed", and done (at this moment).
  // Nothing changes when it is over already (a cancel ended it).
  void Finish(RunStatus status) EXCLUDES(mu_);

  enum class CancelOutcome { kCancelled, kFinishing, kAlreadyEnded };
  // Cancels a run that has steps left: the running step, or between two steps
  // the next one to run, fails with kCancelledMessage (its output gains
  // "ERROR: " and the message and takes no more lines; the steps after it
  // stay "pending"), the run ends "failed" at once, and a stop is requested
  // on StopToken(), on this thread, after the run's lock is let go.
  // kFinishing, changing nothing, when no step is left to stop: the last step
  // has ended, or a step whose failure ends the run has failed, and the run
  // is on its way to its own end (the write-back, if any, included).
  CancelOutcome Cancel() EXCLUDES(mu_);
  // The step a cancel ended (running, or the next to run), if one did.
  std::optional<size_t> CancelledStep() const EXCLUDES(mu_);
  // Stopped by Cancel: steps abandon their requests and end their children.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // The write-back is over: appends line to the last step's output and
  // records the outcome (sent, or failed with its error), in one update.
  void EndWriteBack(const Status& outcome, std::string_view line) EXCLUDES(mu_);

  // The text with every secret of the run replaced by "***"; a piece of a
  // longer line is masked as far as its cuts allow.
  std::string Mask(std::string_view text, LinePiece piece = {}) const;
  // The secret values the run was made with (those long enough to mask),
  // so that a run carrying on from this one masks them too.
  const std::vector<std::string>& Secrets() const { return secrets_; }

  // A copy of the results so far, with their real values.
  std::map<std::string, std::string> Results() const EXCLUDES(mu_);

  // Everything a status reply shows, taken at once.
  RunSnapshot Snapshot() const EXCLUDES(mu_);
  RunSummary Summary() const EXCLUDES(mu_);

 private:
  struct StepRecord {
    StepStatus status = StepStatus::kPending;
    std::string error;
    ErrorKind errorKind = ErrorKind::kOther;
    int64_t errorCode = 0;
    OutputStore output;
    std::optional<Clock::time_point> startedAt;
    std::optional<Clock::time_point> finishedAt;
    std::string doneIn;
    bool closed = false;  // ended by a cancel: takes no more output
  };

  const std::string id_;
  const std::string featureId_;
  const std::vector<StepInfo> steps_;
  const std::vector<std::string> secrets_;
  const SecretMask mask_;
  const Clock::time_point startedAt_;  // when the run was made
  std::stop_source stop_;  // thread-safe by itself

  mutable Mutex mu_;
  RunStatus status_ GUARDED_BY(mu_) = RunStatus::kRunning;
  bool done_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> finishedAt_ GUARDED_BY(mu_);  // when it became done
  std::optional<size_t> cancelledStep_ GUARDED_BY(mu_);
  std::vector<StepRecord> records_ GUARDED_BY(mu_);
  std::map<std::string, std::string> results_ GUARDED_BY(mu_);
  WriteBackOutcome writeBack_ GUARDED_BY(mu_) = WriteBackOutcome::kNone;
  Error writeBackError_ GUARDED_BY(mu_);
};

// The secrets of a run: the values the operator gave for the feature's
// variables marked "secret" or of type "password", but for those of type
// "boolean" or "select", whose values are public words (true, an option).
std::vector<std::string> SecretValues(const catalog::Feature& feature,
                                      const std::map<std::string, std::string>& variables);

}  // namespace velmo::run
