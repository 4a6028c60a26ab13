#pragma once

#include <map>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "steps/download.h"
#include "steps/system_network_env.h"

namespace velmo::api {
class Client;
}

namespace velmo::run {

class Run;
class RunObserver;

// What a run task works with: copies taken when the run starts, so that a
// later connect never changes a run in progress.
struct RunInputs {
  std::map<std::string, std::string> variables;  // the operator's values
  std::shared_ptr<const api::Client> client;     // none: API steps fail, nothing is reported
  catalog::Feature feature;
  catalog::Context context;
  std::string scratchDir;               // the run's own directory for script files
  steps::DownloadOptions download;      // how script steps fetch their scripts
  steps::SystemNetworkOptions network;  // the system's proxy and certificates for script steps' children
  RunObserver* observer = nullptr;      // told of the run's progress (a journal, a console); may be none
};

// The run task: takes the steps in order, reports each to the platform, stops
// at the first failure of a step that is not optional, and ends a run that
// passed all its steps with the write-back. Marks the run done at the end.
// The observer, if any, is told of each event after the run recorded it, and
// of the run's end last, however the run ends.
// Runs on the run's own thread and blocks until the run is over.
void RunFeature(Run& run, const RunInputs& inputs);

// The variable map for one step: the operator's values, then "organizationId"
// and "tenantId" from the context, then the run's results, later ones
// replacing earlier ones.
std::map<std::string, std::string> BuildVariables(const Run& run, const RunInputs& inputs);

// "unsupported step kind %q" with the kind quoted and escaped.
std::string UnsupportedKindMessage(const std::string& kind);

}  // namespace velmo::run
