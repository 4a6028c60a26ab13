#include "server/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "page/wizard_page.h"
#include "platform/directories.h"
#include "platform/files.h"
#include "platform/open_url.h"
#include "platform/temp_dir.h"
#include "server/clean_path.h"
#include "server/json_reply.h"

namespace velmo::server {
namespace {

constexpr std::string_view kForbiddenToken = "forbidden: open the address printed in the wizard's console";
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

// The access checks and clean-path redirects that come before any route.
// Returns true when the request has been answered here.
bool Screen(Server& srv, const httplib::Request& req, httplib::Response& res) {
  if (!srv.access.HostAllowed(req)) {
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
    if (!srv.access.SameOrigin(req)) {
      WriteError(res, 403, "forbidden: cross-site request");
      return true;
    }
    if (!srv.access.HasToken(req)) {
      WriteError(res, 403, kForbiddenToken);
      return true;
    }
  }
  return false;
}

}  // namespace

Server::Server(logger::Logger* lg_, std::string tmpDir_, LocalAccess access_)
    : lg(lg_), tmpDir(std::move(tmpDir_)), access(std::move(access_)) {}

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
      access.IsToken(req.get_param_value("token"))) {
    res.status = 303;
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", LocalAccess::kCookieName, access.token()));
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
  std::thread([this] {
    std::this_thread::sleep_for(kQuitDelay);
    httpSrv->stop();
    if (onShutdown) onShutdown();
  }).detach();
}

Status RunWizard(logger::Logger* lg) {
  auto scratch = platform::MakeUniqueDir(platform::TempDir(), "velmo-setup-", 0700);
  if (!scratch) return Wrap("create temp dir", scratch.error());
  const std::string tmpDir = *scratch;
  struct RemoveScratch {
    std::string path;
    ~RemoveScratch() { platform::RemoveTree(path); }
  } removeScratch{tmpDir};

  // The HTTP server and the wizard live until the process ends: handlers,
  // run tasks and the serve thread may still be running when this returns.
  auto* http = new httplib::Server();
  http->set_tcp_nodelay(true);
  http->new_task_queue = [] { return new httplib::ThreadPool(16); };
  errno = 0;
  const int port = http->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    return Fail(fmt::format("listen: listen tcp 127.0.0.1:0: {}",
                            err != 0 ? std::strerror(err) : "cannot bind a loopback port"));
  }
  auto access = LocalAccess::New(port);
  if (!access) return Wrap("listen", access.error());

  auto* srv = new Server(lg, tmpDir, std::move(*access));
  srv->httpSrv = http;

  http->set_pre_routing_handler([srv](const httplib::Request& req, httplib::Response& res) {
    if (Screen(*srv, req, res)) return httplib::Server::HandlerResponse::Handled;
    // Methods the library parses but cannot register a handler for (TRACE,
    // CONNECT) reach the routes here; their bodies are not read.
    static constexpr std::string_view kRegistered[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    if (std::find(std::begin(kRegistered), std::end(kRegistered), req.method) == std::end(kRegistered)) {
      srv->Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto dispatch = [srv](const httplib::Request& req, httplib::Response& res) { srv->Dispatch(req, res); };
  http->Get(".*", dispatch);
  http->Post(".*", dispatch);
  http->Put(".*", dispatch);
  http->Delete(".*", dispatch);
  http->Patch(".*", dispatch);
  http->Options(".*", dispatch);

  const std::string address = fmt::format("http://127.0.0.1:{}", port);
  const std::string tokenAddress = fmt::format("{}/?token={}", address, srv->access.token());
  const std::string banner =
      fmt::format("\nVELMO Setup Wizard is running.\n  Open: {}\n\n(Press Ctrl-C to quit.)\n\n", tokenAddress);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (lg != nullptr) lg->Info("setup wizard listening on {}", address);

  const char* noBrowser = std::getenv("VELMO_SETUP_NO_BROWSER");
  if (noBrowser == nullptr || noBrowser[0] == '\0') {
    const std::string redirect = platform::JoinPath(tmpDir, "open-wizard.html");
    if (platform::WriteWholeFile(redirect, RedirectPage(tokenAddress), 0600)) {
      std::thread([redirect] { platform::OpenInBrowser(redirect); }).detach();
    }
  }

  // Serve on a thread of its own: after a quit the process ends at once, even
  // while the browser keeps idle connections open, which the HTTP library
  // would otherwise wait for.
  struct ServeState {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    bool shutdown = false;
  };
  auto state = std::make_shared<ServeState>();
  srv->onShutdown = [state] {
    std::lock_guard lock(state->m);
    state->shutdown = true;
    state->ended = true;
    state->cv.notify_all();
  };
  std::thread([http, state] {
    const bool ok = http->listen_after_bind();
    std::lock_guard lock(state->m);
    if (!ok && !state->shutdown) state->ended = true;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->m);
  state->cv.wait(lock, [&] { return state->ended; });
  if (!state->shutdown) return Fail("serve: the HTTP server stopped accepting connections");
  return {};
}

}  // namespace velmo::server
