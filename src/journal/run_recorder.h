#pragma once

#include <chrono>
#include <map>
#include <string>

#include "catalog/catalog.h"
#include "run/observer.h"

namespace velmo::journal {

class Journal;

// What the journal says of a run besides what the run itself knows.
struct RunContext {
  catalog::Feature feature;
  std::string organizationId;
  std::string catalogSha256;                     // of the catalog as the platform sent it
  std::map<std::string, std::string> variables;  // the operator's values, real
};

// Writes a run's records to the journal as the run goes: "run-start",
// "step-start", "step-end", "write-back" and "run-end", each with the run's
// id. Secrets never reach the journal: the values of secret variables read
// "***", and every other text passes the run's mask.
class RunRecorder final : public run::RunObserver {
 public:
  RunRecorder(Journal& journal, RunContext context) : journal_(journal), context_(std::move(context)) {}

  void RunStarted(const run::Run& run) override;
  void StepStarted(const run::Run& run, size_t step) override;
  void StepEnded(const run::Run& run, size_t step) override;
  void WriteBackEnded(const run::Run& run) override;
  void RunEnded(const run::Run& run, run::RunStatus status) override;

 private:
  Journal& journal_;
  const RunContext context_;
  std::chrono::steady_clock::time_point started_;
  std::map<std::string, std::string> resultsBefore_;  // at the running step's start, masked
};

}  // namespace velmo::journal
