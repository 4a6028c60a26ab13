#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "common/error.h"
#include "server/local_access.h"

namespace velmo::logger {
class Logger;
}
namespace velmo::api {
class Client;
}
namespace velmo::catalog {
struct Catalog;
}
namespace velmo::run {
struct RunState;
}

namespace velmo::server {

// The one wizard object, shared by every handler and run task. It lives for
// the whole process: nothing ever deletes it, so no thread can outlive it.
class Server {
 public:
  Server(logger::Logger* lg, std::string tmpDir, LocalAccess access);

  void HandleIndex(const httplib::Request& req, httplib::Response& res);
  void HandleConnect(const httplib::Request& req, httplib::Response& res);
  void HandleCatalog(const httplib::Request& req, httplib::Response& res);
  void HandleRun(const httplib::Request& req, httplib::Response& res);
  void HandleRunStatus(const httplib::Request& req, httplib::Response& res);
  void HandleQuit(const httplib::Request& req, httplib::Response& res);

  // Answers one request that passed the access checks: exact /local/ routes,
  // everything else to HandleIndex.
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  logger::Logger* const lg;

  // Guards the connection (client to catRaw) and the run table. Never held
  // together with a run's lock, nor during a platform request.
  std::mutex mu;
  std::shared_ptr<const api::Client> client;
  std::string apiBase;
  std::string apiKey;
  std::shared_ptr<const catalog::Catalog> cat;
  std::optional<std::string> catRaw;
  std::map<std::string, std::shared_ptr<run::RunState>> runs;
  int64_t runSeq = 0;

  // Written before serving starts, only read afterwards.
  httplib::Server* httpSrv = nullptr;
  const std::string tmpDir;
  const LocalAccess access;

  // Called by the quit handler's delayed task once the HTTP server is told to
  // stop; RunWizard waits for it.
  std::function<void()> onShutdown;
};

// Makes the scratch directory, listens on 127.0.0.1 at a port the system
// picks, prints the banner, writes the one log line, opens the browser and
// serves until the quit endpoint shuts the server down. Returns no error after
// a quit; "create temp dir: …", "listen: …" or a serve failure otherwise. The
// scratch directory is removed on every way out once it exists.
[[nodiscard]] Status RunWizard(logger::Logger* lg);

}  // namespace velmo::server
