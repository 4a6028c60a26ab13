#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

#include "catalog_source.h"
#include "common/error.h"

namespace velmo::demo {

struct DemoOptions {
  std::string catalogPath;  // the catalog file to serve (see PrepareCatalog)
  std::string apiKey;       // the one key the platform accepts
  int port = 0;             // 0: any free port
  bool fallBackToAnyPort = false;  // when port is taken, take any free one
};

// A stand-in for the VELMO platform on 127.0.0.1, for trying the wizard and
// catalogs on one machine. It accepts one API key and answers the routes the
// wizard uses:
//   GET  /api/setup/catalog       the catalog file, re-read on every request
//   POST /api/setup/run-log       a step report
//   POST /api/setup/apply-result  a write-back
//   POST /api/demo/<kind>         creates a "<kind>" object for API steps and
//                                 answers {"id", "key", ...}; "webhooks" also
//                                 get a "webhookUrl"
// and, without a key, GET /scripts/<file> (the catalog's scripts),
// GET /Docs/Help/<page> (stand-in help pages) and GET / (a short note).
// Every request it receives is printed on standard output in a readable form.
class DemoPlatform {
 public:
  // Binds the port and loads the catalog. Fails with "listen 127.0.0.1:<port>:
  // <cause>" or the catalog's error.
  [[nodiscard]] static Result<std::unique_ptr<DemoPlatform>> Start(DemoOptions options);

  int Port() const { return port_; }
  std::string Origin() const;
  // The catalog as loaded at start.
  std::shared_ptr<const PreparedCatalog> Catalog() const;

  // Serves until Stop(); returns an error when the listener fails.
  [[nodiscard]] Status Serve();
  void Stop();

 private:
  explicit DemoPlatform(DemoOptions options) : options_(std::move(options)) {}
  void Register();

  bool CheckKey(const httplib::Request& req, httplib::Response& res);
  void NoteOrganization(const httplib::Request& req);

  void HandleCatalog(const httplib::Request& req, httplib::Response& res);
  void HandleRunLog(const httplib::Request& req, httplib::Response& res);
  void HandleApplyResult(const httplib::Request& req, httplib::Response& res);
  void HandleCreate(const httplib::Request& req, httplib::Response& res);
  void HandleScript(const httplib::Request& req, httplib::Response& res);
  void HandleHelp(const httplib::Request& req, httplib::Response& res);
  void HandleHome(const httplib::Request& req, httplib::Response& res);
  void HandleUnknown(const httplib::Request& req, httplib::Response& res);

  const DemoOptions options_;
  httplib::Server http_;
  int port_ = 0;
  std::atomic<int> created_{0};

  mutable std::mutex mu_;  // guards catalog_
  std::shared_ptr<const PreparedCatalog> catalog_;
};

// Prints one event: "[HH:MM:SS] what       text", later lines of text indented
// under the first. Safe to call from any thread; each event is written whole.
void PrintEvent(std::string_view what, std::string_view text);

// A fresh API key: prefix followed by 24 random hexadecimal digits.
std::string MakeApiKey(std::string_view prefix);

}  // namespace velmo::demo
