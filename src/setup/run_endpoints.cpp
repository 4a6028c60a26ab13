#include "setup/server.h"
#include "setup/write_json.h"

namespace velmo::setup {

void Server::handleRun(const httplib::Request&, httplib::Response& res) { writeError(res, 501, "run: not implemented"); }

void Server::handleRunStatus(const httplib::Request&, httplib::Response& res) {
  writeError(res, 501, "not implemented");
}

}  // namespace velmo::setup
