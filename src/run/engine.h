#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"

namespace velmo::api {
class Client;
}

namespace velmo::run {

struct RunState;

// What a run task works with: copies taken when the run starts, so that a
// later connect never changes a run in progress.
struct RunInputs {
  std::map<std::string, std::string> variables;  // the operator's values
  std::shared_ptr<const api::Client> client;
  catalog::Feature feature;
  catalog::Context context;
  std::string scratchDir;  // the run's own directory for script files
};

// A new run record: status "running", one "pending" step per catalog step.
std::shared_ptr<RunState> NewRun(std::string id, const catalog::Feature& feature);

// The run task: takes the steps in order, reports each to the platform, stops
// at the first failure of a step that is not optional, and ends a run that
// passed all its steps with the write-back. Marks the run done at the end.
void RunFeature(const std::shared_ptr<RunState>& run, const RunInputs& inputs);

// The variable map for one step: the operator's values, then "organizationId"
// and "tenantId" from the context, then the run's results, later ones
// replacing earlier ones.
std::map<std::string, std::string> BuildVariables(const RunState& run, const RunInputs& inputs);

// The run as the status endpoint shows it, as JSON text (without the final
// line feed), from copies taken in one hold of the run lock.
std::string Snapshot(const RunState& run);

// "unsupported step kind %q" with the kind quoted and escaped.
std::string UnsupportedKindMessage(const std::string& kind);

}  // namespace velmo::run
