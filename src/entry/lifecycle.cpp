#include "entry/lifecycle.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/detached_task.h"
#include "common/mutex.h"
#include "journal/journal.h"
#include "logger/logger.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/open_url.h"
#include "platform/owned_dir.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/temp_dir.h"
#include "server/http_server.h"
#include "server/local_access.h"
#include "server/screening.h"
#include "server/server.h"

namespace velmo::entry {
namespace {

constexpr const char* kScratchPrefix = "velmo-setup-";

// A small page that sends the browser on to the token address, so that the
// token itself never appears on the opener's command line.
std::string RedirectPage(const std::string& url) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>VELMO Setup Wizard</title></head>"
      "<body><a href=\"{0}\">Open the VELMO Setup Wizard</a></body></html>\n",
      url);
}

}  // namespace

Result<int> RunWizard(logger::Logger* lg, platform::Env& env) {
  // Scratch directories of earlier wizards that died (a crash, kill -9, a
  // closed terminal) may hold a step's wrapper, arguments and all.
  const std::string tempDir = env.TempDir();
  const auto abandoned = platform::RemoveAbandonedDirs(tempDir, kScratchPrefix);
  auto scratch = env.MakeOwnedDir(tempDir, kScratchPrefix, 0700);
  if (!scratch) return Wrap("create temp dir", scratch.error());
  const std::string tmpDir = scratch->Path();
  struct RemoveScratch {
    platform::OwnedDir& dir;
    ~RemoveScratch() { dir.Remove(); }
  } removeScratch{*scratch};

  // The HTTP server and the wizard live until the process ends: handlers,
  // run tasks and the serve thread may still be running when this returns.
  auto listener = env.ListenTcp("127.0.0.1", 0, server::HttpLimits{}.listenBacklog);
  if (!listener) return Wrap("listen", listener.error());
  const int port = listener->port;
  auto* http = new server::HttpServer();
  if (!http->StartError().empty()) {
    platform::CloseSocket(listener->socket);
    return Fail("listen: " + http->StartError());
  }
  http->Adopt(*listener);
  auto access = server::LocalAccess::New(port);
  if (!access) return Wrap("listen", access.error());

  // Serving runs on a thread of its own: after a quit the process ends at
  // once, even while the browser keeps idle connections open, which the HTTP
  // library would otherwise wait for.
  struct ServeState {
    Mutex mu;
    CondVar cv{mu};
    bool ended GUARDED_BY(mu) = false;
    bool shutdown GUARDED_BY(mu) = false;
    std::optional<platform::Interrupt> interrupt GUARDED_BY(mu);
  };
  auto state = std::make_shared<ServeState>();
  auto onShutdown = [state] {
    MutexLock lock(state->mu);
    state->shutdown = true;
    state->ended = true;
    state->cv.SignalAll();
  };
  // The audit journal beside the log; without it the wizard runs all the
  // same and says so. Like the server, it lives until the process ends.
  journal::Journal* journal = nullptr;
  if (auto opened = journal::Journal::Open(tempDir)) {
    journal = opened->release();
  } else if (lg != nullptr) {
    lg->Warn("audit journal not kept: {}", opened.error().message);
  }
  auto* srv = new server::Server(lg, tmpDir, std::move(*access), http, onShutdown, journal);
  server::RouteThroughScreening(*http, *srv);

  // Ctrl-C, hang-ups and requests to terminate end serving like a quit, on
  // the main thread, which cancels the runs and cleans up. A second one ends
  // the children's trees by force and the wizard at once.
  auto watched = platform::WatchInterrupts(
      [state](platform::Interrupt interrupt) {
        MutexLock lock(state->mu);
        state->interrupt = interrupt;
        state->ended = true;
        state->cv.SignalAll();
      },
      [tmpDir] {
        platform::EndEveryTree();
        platform::RemoveTree(tmpDir);
      });
  if (!watched) return std::unexpected(watched.error());

  const std::string address = fmt::format("http://127.0.0.1:{}", port);
  const std::string tokenAddress = fmt::format("{}/?token={}", address, srv->Access().Token());
  const std::string banner =
      fmt::format("\nVELMO Setup Wizard is running.\n  Open: {}\n\n(Press Ctrl-C to quit.)\n\n", tokenAddress);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (lg != nullptr) lg->Info("setup wizard listening on {}", address);
  if (lg != nullptr && !abandoned.empty()) {
    lg->Info("removed {} scratch director{} left behind by wizards that are no longer running", abandoned.size(),
             abandoned.size() == 1 ? "y" : "ies");
  }

  const auto noBrowser = platform::GetEnv("VELMO_SETUP_NO_BROWSER");
  if (!noBrowser || noBrowser->empty()) {
    const std::string redirect = platform::JoinPath(tmpDir, "open-wizard.html");
    if (platform::WriteWholeFile(redirect, RedirectPage(tokenAddress), 0600)) {
      RunDetached([redirect] { platform::OpenInBrowser(redirect); });
    }
  }

  try {
    std::thread([http, state] {
      const bool ok = http->listen_after_bind();
      MutexLock lock(state->mu);
      if (!ok && !state->shutdown) state->ended = true;
      state->cv.SignalAll();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("serve: {}", e.what()));
  }

  std::optional<platform::Interrupt> interrupt;
  {
    MutexLock lock(state->mu);
    while (!state->ended) state->cv.Wait();
    interrupt = state->interrupt;
    if (!interrupt && !state->shutdown) return Fail("serve: the HTTP server stopped accepting connections");
  }
  if (!interrupt) return 0;
  const int cancelled = srv->StopRuns(server::kReportGrace, server::kRunTaskGrace);
  // Whatever a run task has not ended by now is ended by force.
  platform::EndEveryTree();
  scratch->Remove();
  if (lg != nullptr) {
    lg->Info("stopped by {}: {} running run{} cancelled, scratch directory removed", interrupt->name, cancelled,
             cancelled == 1 ? "" : "s");
  }
  return interrupt->exitStatus;
}

}  // namespace velmo::entry
