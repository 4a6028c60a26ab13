#include "server/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "page/wizard_page.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "server/clean_path.h"
#include "server/http_server.h"
#include "server/json_reply.h"

namespace velmo::server {
namespace {

constexpr std::string_view kForbiddenToken = "forbidden: open the address printed in the wizard's console";
constexpr std::string_view kForbiddenNavigation = "forbidden: only the wizard's page may call its endpoints";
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
    {"/local/runs", &Server::HandleRuns},
    {"/local/quit", &Server::HandleQuit},
};

bool IsLocalPath(std::string_view path) { return path == "/local" || path.starts_with("/local/"); }

// The query part of the raw request target, without "?".
std::string_view RawQuery(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// The path in the form it travels in a Location header.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A small page that sends the browser on to the token address, so that the
// token itself never appears on the opener's command line.
std::string RedirectPage(const std::string& url) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>VELMO Setup Wizard</title></head>"
      "<body><a href=\"{0}\">Open the VELMO Setup Wizard</a></body></html>\n",
      url);
}

// Whether the request has a body that its handler reads: a connect or run
// request with a method that carries content and a declared length or
// transfer coding. (Without either a request has no body.) Every other body
// is left unread.
bool ReadsBody(const httplib::Request& req) {
  static constexpr std::string_view kContentMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
  if (req.path != "/local/connect" && req.path != "/local/run") return false;
  if (std::find(std::begin(kContentMethods), std::end(kContentMethods), req.method) == std::end(kContentMethods)) {
    return false;
  }
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// The body checks that come before a body is read. Returns true when the
// request has been answered here.
bool ScreenBody(const httplib::Request& req, httplib::Response& res, size_t maxBody) {
  if (!ReadsBody(req)) return false;
  // The library would inflate a compressed body without bound.
  if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity") {
    WriteError(res, 415, "unsupported content encoding");
    return true;
  }
  const size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return false;  // chunked: the server's stream stops it at the limit
  const std::string length = req.get_header_value("Content-Length");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (lengths > 1 || length.empty() || ec == std::errc::invalid_argument || end != length.data() + length.size()) {
    WriteError(res, 400, "bad request");
    return true;
  }
  if (ec == std::errc::result_out_of_range || value > maxBody) {
    WriteError(res, 413, "request too large");
    return true;
  }
  return false;
}

// Runs task on a thread of its own, or here and now when no thread can be had.
template <class Task>
void RunDetached(Task task) {
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    task();
  }
}

}  // namespace

bool Server::Screen(const httplib::Request& req, httplib::Response& res) const {
  if (!access_.HostAllowed(req)) {
    WriteError(res, 403, "forbidden: unexpected Host header");
    return true;
  }
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (const auto query = RawQuery(req.target); !query.empty()) location.append("?").append(query);
    res.status = 301;
    res.set_header("Location", location);
    res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n", "text/html; charset=utf-8");
    return true;
  }
  if (IsLocalPath(req.path)) {
    res.set_header("Cache-Control", "no-store");
    if (!access_.SameOrigin(req)) {
      WriteError(res, 403, "forbidden: cross-site request");
      return true;
    }
    switch (access_.FindToken(req)) {
      case LocalAccess::TokenSource::kNone:
        WriteError(res, 403, kForbiddenToken);
        return true;
      case LocalAccess::TokenSource::kCookie:
        // The browser adds the cookie to navigations too; only the page's
        // own fetches may rely on it.
        if (!LocalAccess::FetchedBySamePage(req)) {
          WriteError(res, 403, kForbiddenNavigation);
          return true;
        }
        break;
      case LocalAccess::TokenSource::kHeader:
        break;
    }
  }
  return false;
}

Server::Server(logger::Logger* lg, std::string tmpDir, LocalAccess access, httplib::Server* http,
               std::function<void()> onShutdown)
    : lg_(lg),
      tmpDir_(std::move(tmpDir)),
      access_(std::move(access)),
      http_(http),
      onShutdown_(std::move(onShutdown)) {}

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
  // The token hand-over: the address from the console sets the cookie, and the
  // browser goes on to "/", so the token leaves the address bar.
  if ((req.method == "GET" || req.method == "HEAD") && req.has_param("token") &&
      access_.IsToken(req.get_param_value("token"))) {
    res.status = 303;
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", LocalAccess::kCookieName, access_.Token()));
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    return;
  }
  const std::string_view page = page::WizardPage();
  res.status = 200;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

void Server::HandleQuit(const httplib::Request&, httplib::Response& res) {
  WriteJson(res, 200, nlohmann::json{{"ok", true}});
  // The answer leaves first; the server stops a moment later.
  RunDetached([this] {
    const auto start = std::chrono::steady_clock::now();
    // Runs still going are cancelled, as an interrupt does.
    StopRuns(kReportGrace, kRunTaskGrace);
    std::this_thread::sleep_until(start + kQuitDelay);
    if (http_ != nullptr) http_->stop();
    if (onShutdown_) onShutdown_();
  });
}

Result<int> RunWizard(logger::Logger* lg, platform::Env& env) {
  auto scratch = env.MakeUniqueDir(env.TempDir(), "velmo-setup-", 0700);
  if (!scratch) return Wrap("create temp dir", scratch.error());
  const std::string tmpDir = *scratch;
  struct RemoveScratch {
    std::string path;
    ~RemoveScratch() { platform::RemoveTree(path); }
  } removeScratch{tmpDir};

  auto listener = env.ListenTcp("127.0.0.1", 0, HttpLimits{}.listenBacklog);
  if (!listener) return Wrap("listen", listener.error());
  const int port = listener->port;
  // The HTTP server and the wizard live until the process ends: handlers,
  // run tasks and the serve thread may still be running when this returns.
  auto* http = new HttpServer();
  if (!http->StartError().empty()) {
    platform::CloseSocket(listener->socket);
    return Fail("listen: " + http->StartError());
  }
  http->Adopt(*listener);
  auto access = LocalAccess::New(port);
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
  auto* srv = new Server(lg, tmpDir, std::move(*access), http, onShutdown);

  // Every request is screened before its body could be read; only connect
  // and run requests that pass have theirs read (by the library, within the
  // server's limits) before they are dispatched. Every other request, TRACE
  // and CONNECT included, is answered here without reading a body.
  const size_t maxBody = http->Limits().maxBodyBytes;
  const auto screen = [srv, maxBody](const httplib::Request& req, httplib::Response& res) {
    return srv->Screen(req, res) || ScreenBody(req, res, maxBody);
  };
  http->set_expect_100_continue_handler([screen](const httplib::Request& req, httplib::Response& res) {
    return screen(req, res) ? res.status : 100;
  });
  http->set_pre_routing_handler([srv, screen](const httplib::Request& req, httplib::Response& res) {
    if (screen(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (ReadsBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    srv->Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const auto dispatch = [srv](const httplib::Request& req, httplib::Response& res) { srv->Dispatch(req, res); };
  http->Post(".*", dispatch);
  http->Put(".*", dispatch);
  http->Delete(".*", dispatch);
  http->Patch(".*", dispatch);

  // Ctrl-C and requests to terminate end serving like a quit, on the main
  // thread, which cancels the runs and cleans up.
  auto watched = platform::WatchInterrupts([state](platform::Interrupt interrupt) {
    MutexLock lock(state->mu);
    state->interrupt = interrupt;
    state->ended = true;
    state->cv.SignalAll();
  });
  if (!watched) return std::unexpected(watched.error());

  const std::string address = fmt::format("http://127.0.0.1:{}", port);
  const std::string tokenAddress = fmt::format("{}/?token={}", address, srv->Access().Token());
  const std::string banner =
      fmt::format("\nVELMO Setup Wizard is running.\n  Open: {}\n\n(Press Ctrl-C to quit.)\n\n", tokenAddress);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (lg != nullptr) lg->Info("setup wizard listening on {}", address);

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
  const int cancelled = srv->StopRuns(kReportGrace, kRunTaskGrace);
  platform::RemoveTree(tmpDir);
  if (lg != nullptr) {
    lg->Info("stopped by {}: {} running run{} cancelled, scratch directory removed", interrupt->name, cancelled,
             cancelled == 1 ? "" : "s");
  }
  return interrupt->exitStatus;
}

}  // namespace velmo::server
