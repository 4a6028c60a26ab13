#include "server/server.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "common/detached_task.h"
#include "page/wizard_page.h"
#include "platform/process.h"
#include "server/json_reply.h"

namespace velmo::server {
namespace {

constexpr std::chrono::milliseconds kQuitDelay{300};

using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

struct Route {
  std::string_view path;
  Handler handler;
};

// The /local/ routes; they match only exactly. Every other path goes to HandleIndex.
constexpr Route kRoutes[] = {
    {"/local/connect", &Server::HandleConnect},
    {"/local/catalog", &Server::HandleCatalog},
    {"/local/run", &Server::HandleRun},
    {"/local/run/status", &Server::HandleRunStatus},
    {"/local/run/cancel", &Server::HandleRunCancel},
    {"/local/run/search", &Server::HandleRunSearch},
    {"/local/run/journal", &Server::HandleRunJournal},
    {"/local/check", &Server::HandleCheck},
    {"/local/runs", &Server::HandleRuns},
    {"/local/quit", &Server::HandleQuit},
};

}  // namespace

Server::Server(logger::Logger* lg, std::string tmpDir, LocalAccess access, httplib::Server* http,
               std::function<void()> onShutdown, journal::Journal* journal)
    : lg_(lg),
      tmpDir_(std::move(tmpDir)),
      access_(std::move(access)),
      http_(http),
      onShutdown_(std::move(onShutdown)),
      journal_(journal) {}

const catalog::Feature* FindFeature(const catalog::Catalog& catalog, const std::string& id) {
  for (const auto& feature : catalog.features) {
    if (feature.id == id) return &feature;
  }
  return nullptr;
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res) {
  for (const auto& r : kRoutes) {
    if (req.path == r.path) {
      (this->*r.handler)(req, res);
      return;
    }
  }
  HandleIndex(req, res);
}

void Server::HandleIndex(const httplib::Request& req, httplib::Response& res) {
  if (req.path != "/") {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // The page is static and holds no secret, so it is served with or without
  // the token, which the address from the console carries for the page's
  // script to take (and drop from the address bar). The browser keeps no copy
  // of the answer, so that address stays out of its cache.
  const std::string_view page = page::WizardPage();
  res.status = 200;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("Cache-Control", "no-store");
  res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

void Server::HandleQuit(const httplib::Request&, httplib::Response& res) {
  WriteJson(res, 200, nlohmann::json{{"ok", true}});
  // The answer leaves first; the server stops a moment later.
  RunDetached([this] {
    const auto start = std::chrono::steady_clock::now();
    // Runs still going are cancelled, as an interrupt does; whatever a run
    // task has not ended by then is ended by force.
    StopRuns(kReportGrace, kRunTaskGrace);
    platform::EndEveryTree();
    std::this_thread::sleep_until(start + kQuitDelay);
    if (http_ != nullptr) http_->stop();
    if (onShutdown_) onShutdown_();
  });
}

}  // namespace velmo::server
