#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "setup/catalog.h"

namespace velmo::api {
class Client;
}

namespace velmo::setup {

struct runState;

// What a run task works with: copies taken when the run starts, so that a
// later connect never changes a run in progress.
struct RunInputs {
  std::map<std::string, std::string> variables;  // the operator's values
  std::shared_ptr<const api::Client> client;
  catalogFeature feature;
  catalogContext context;
  std::string scratchDir;  // the run's own directory for script files
};

// A new run record: status "running", one "pending" step per catalog step.
std::shared_ptr<runState> newRun(std::string id, const catalogFeature& feature);

// The run task: takes the steps in order, reports each to the platform, stops
// at the first failure of a step that is not optional, and ends a run that
// passed all its steps with the write-back. Marks the run done at the end.
void runFeature(const std::shared_ptr<runState>& run, const RunInputs& inputs);

// The variable map for one step: the operator's values, then "organizationId"
// and "tenantId" from the context, then the run's results, later ones
// replacing earlier ones.
std::map<std::string, std::string> buildVariables(const runState& run, const RunInputs& inputs);

// The run as the status endpoint shows it, as JSON text (without the final
// line feed), from copies taken in one hold of the run lock.
std::string snapshot(const runState& run);

// "unsupported step kind %q" with the kind quoted and escaped.
std::string UnsupportedKindMessage(const std::string& kind);

}  // namespace velmo::setup
