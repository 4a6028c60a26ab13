#include "setup/server.h"
#include "setup/write_json.h"

namespace velmo::setup {

void Server::handleConnect(const httplib::Request&, httplib::Response& res) {
  writeError(res, 501, "not implemented");
}

void Server::handleCatalog(const httplib::Request&, httplib::Response& res) {
  writeError(res, 501, "not implemented");
}

}  // namespace velmo::setup
