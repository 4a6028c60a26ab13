#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "run/run.h"

namespace velmo::run {

// Told of a run's progress by the run task, on the run task's thread, in the
// order things happen; the run has already recorded each event when it is
// told. An observer must not call into the engine, and what it does holds up
// the run: it writes a record or a line and returns.
class RunObserver {
 public:
  virtual ~RunObserver() = default;

  // Before the first step.
  virtual void RunStarted(const Run& /*run*/) {}
  // The step is now running.
  virtual void StepStarted(const Run& /*run*/, size_t /*step*/) {}
  // Whether StepLine is wanted: lines are masked once more for it.
  virtual bool TakesLines() const { return false; }
  // One line the step printed (or a piece of a longer one), secrets masked.
  virtual void StepLine(const Run& /*run*/, size_t /*step*/, std::string_view /*line*/) {}
  // The step has ended: success, failure, or a cancel that ended it (or,
  // between two steps, the next one before it started).
  virtual void StepEnded(const Run& /*run*/, size_t /*step*/) {}
  // The write-back has been attempted (or had nothing to send).
  virtual void WriteBackEnded(const Run& /*run*/) {}
  // The run is over with this status; told once, last, just before the run
  // is marked done (or after, when a cancel marked it).
  virtual void RunEnded(const Run& /*run*/, RunStatus /*status*/) {}
};

// Tells each of its observers in turn.
class RunObserverList final : public RunObserver {
 public:
  explicit RunObserverList(std::vector<RunObserver*> observers) : observers_(std::move(observers)) {}

  void RunStarted(const Run& run) override {
    for (RunObserver* o : observers_) o->RunStarted(run);
  }
  void StepStarted(const Run& run, size_t step) override {
    for (RunObserver* o : observers_) o->StepStarted(run, step);
  }
  bool TakesLines() const override {
    for (const RunObserver* o : observers_) {
      if (o->TakesLines()) return true;
    }
    return false;
  }
  void StepLine(const Run& run, size_t step, std::string_view line) override {
    for (RunObserver* o : observers_) {
      if (o->TakesLines()) o->StepLine(run, step, line);
    }
  }
  void StepEnded(const Run& run, size_t step) override {
    for (RunObserver* o : observers_) o->StepEnded(run, step);
  }
  void WriteBackEnded(const Run& run) override {
    for (RunObserver* o : observers_) o->WriteBackEnded(run);
  }
  void RunEnded(const Run& run, RunStatus status) override {
    for (RunObserver* o : observers_) o->RunEnded(run, status);
  }

 private:
  std::vector<RunObserver*> observers_;
};

}  // namespace velmo::run
