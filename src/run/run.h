#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::run {

// One step of a run. ID, Label and Kind are fixed when the run is made; the
// other fields are read and written only under the run's lock.
struct StepState {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Status;  // "pending", "running", "success" or "failed"
  std::string Output;  // every appended entry followed by "\n"
  std::string Err;     // the failure's message; empty when none

  // Output as the content of a JSON string, kept up to date by AppendOutput,
  // so that a status request of a step with a large output only copies it.
  std::string outputJSON;
};

// One execution of one catalog feature. ID, FeatureID and Steps are fixed when
// the run is made; Status, Results, Done and every step's mutable fields are
// guarded by mu, which is only ever held for one short update or copy and
// never together with the server's lock.
struct RunState {
  mutable std::mutex mu;
  std::string ID;
  std::string FeatureID;
  std::string Status;  // "running", then "success" or "failed"
  std::vector<std::unique_ptr<StepState>> Steps;
  std::map<std::string, std::string> Results;
  bool Done = false;
};

// Appends one entry and a line feed to the step's output, under the run lock,
// and records a result when the entry is a result marker line.
void AppendOutput(RunState& run, StepState& step, std::string_view entry);

// A key and value read from a result marker line.
struct ResultMarker {
  std::string key;
  std::string value;
};

// The result an entry reports, when it is a result marker line: the first 16
// bytes are "##VELMO-RESULT##", then (trimmed) a key, the first "=", a value.
std::optional<ResultMarker> ParseResultMarker(std::string_view entry);

}  // namespace velmo::run
