#include <thread>

#include <fmt/format.h>

#include "platform/temp_dir.h"
#include "setup/run_feature.h"
#include "setup/run_request.h"
#include "setup/run_state.h"
#include "setup/server.h"
#include "setup/write_json.h"

namespace velmo::setup {

void Server::handleRun(const httplib::Request& req, httplib::Response& res) {
  auto request = ParseRunRequest(req.body);
  if (!request) {
    writeError(res, 400, "bad request");
    return;
  }

  std::shared_ptr<runState> run;
  RunInputs inputs;
  {
    std::lock_guard lock(mu);
    if (!cat) {
      writeError(res, 409, "not connected");
      return;
    }
    const catalogFeature* feature = nullptr;
    for (const auto& f : cat->Features) {
      if (f.ID == request->featureId) {
        feature = &f;
        break;
      }
    }
    if (feature == nullptr) {
      writeError(res, 404, "unknown feature");
      return;
    }
    ++runSeq;
    run = newRun(fmt::format("run-{}", runSeq), *feature);
    runs[run->ID] = run;
    inputs.client = client;
    inputs.feature = *feature;
    inputs.context = cat->Context;
  }
  inputs.variables = std::move(request->variables);
  // Each run keeps its script files apart from those of other runs.
  inputs.scratchDir = platform::JoinPath(tmpDir, run->ID);

  std::thread([run, inputs = std::move(inputs)] { runFeature(run, inputs); }).detach();
  writeJSON(res, 200, nlohmann::json{{"runId", run->ID}});
}

void Server::handleRunStatus(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  std::shared_ptr<runState> run;
  {
    std::lock_guard lock(mu);
    if (auto it = runs.find(id); it != runs.end()) run = it->second;
  }
  if (!run) {
    writeError(res, 404, "no such run");
    return;
  }
  writeEncodedJSON(res, 200, snapshot(*run));
}

}  // namespace velmo::setup
