#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "catalog/catalog.h"
#include "common/error.h"
#include "common/in_flight.h"
#include "common/mutex.h"
#include "platform/env.h"
#include "server/local_access.h"
#include "server/run_request.h"

namespace velmo::logger {
class Logger;
}
namespace velmo::api {
class Client;
}
namespace velmo::run {
class Run;
}
namespace velmo::journal {
class Journal;
}

namespace velmo::server {

// The platform the wizard is connected to. Each successful connect makes a
// new one and puts it in place of the old as a whole; none is ever changed,
// so a holder of one reads it without a lock.
struct Connection {
  std::shared_ptr<const api::Client> client;  // carries the catalog's organization id
  catalog::Catalog catalog;                   // decoded
  std::string catalogText;                    // the document as the platform sent it
  std::string catalogSha256;                  // of catalogText, for the audit journal
};

// The one wizard object, shared by every handler and run task. It lives for
// the whole process: nothing ever deletes it, so no thread can outlive it.
class Server {
 public:
  // http and onShutdown are for the quit handler: it stops http after a short
  // delay and then calls onShutdown. Both may be left out where no quit
  // comes (tests). Runs are recorded in journal when there is one.
  Server(logger::Logger* lg, std::string tmpDir, LocalAccess access, httplib::Server* http = nullptr,
         std::function<void()> onShutdown = {}, journal::Journal* journal = nullptr);

  // Answers one request that passed the screening (server/screening.h):
  // exact /local/ routes, everything else to HandleIndex.
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  void HandleIndex(const httplib::Request& req, httplib::Response& res);
  void HandleConnect(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleCatalog(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRun(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRunStatus(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRuns(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRunCancel(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRunSearch(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleRunJournal(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleCheck(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void HandleQuit(const httplib::Request& req, httplib::Response& res);

  // The connection in place; none before the first successful connect.
  std::shared_ptr<const Connection> CurrentConnection() const EXCLUDES(mu_);
  // The run with this id, or none.
  std::shared_ptr<run::Run> FindRun(const std::string& id) const EXCLUDES(mu_);

  const LocalAccess& Access() const { return access_; }

  // Cancels every run still running, gives their step reports up to
  // reportWait to leave and their run tasks up to taskWait (from the same
  // start) to wind their children down, or to finish a write-back under way
  // (a run past its last step is not cancelled). Returns how many runs it
  // cancelled.
  int StopRuns(std::chrono::milliseconds reportWait, std::chrono::milliseconds taskWait) EXCLUDES(mu_);

 private:
  // A run or check request: its body, the connection in place and the
  // feature it names.
  struct FeatureRequest {
    RunRequest request;
    std::shared_ptr<const Connection> connection;
    const catalog::Feature* feature;  // in connection's catalog
  };
  // Reads a run or check request; none after answering 400 (a body that is
  // no run request), 409 (not connected) or 404 (no such feature).
  std::optional<FeatureRequest> ReadFeatureRequest(const httplib::Request& req, httplib::Response& res) const
      EXCLUDES(mu_);

  logger::Logger* const lg_;
  const std::string tmpDir_;
  const LocalAccess access_;
  httplib::Server* const http_;
  const std::function<void()> onShutdown_;
  journal::Journal* const journal_;  // none: runs are not journaled

  // Guards the connection in place and the run table: held only to swap or
  // copy a pointer or to add a run, never together with a run's lock, nor
  // during a platform request.
  mutable Mutex mu_;
  std::shared_ptr<const Connection> connection_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<run::Run>> runs_ GUARDED_BY(mu_);  // in start order
  int64_t runSeq_ GUARDED_BY(mu_) = 0;

  InFlight runTasks_;  // run tasks still going, for StopRuns
};

// The first feature of the catalog with this id, or none.
const catalog::Feature* FindFeature(const catalog::Catalog& catalog, const std::string& id);

// How long an ending wizard gives the step reports of the runs it cancels to
// leave, and their run tasks to wind their children down (whose trees are
// ended by force 2 s after the polite request).
inline constexpr std::chrono::milliseconds kReportGrace{2000};
inline constexpr std::chrono::milliseconds kRunTaskGrace{3000};

}  // namespace velmo::server
