/*
 * Runs a small HTTP server on the loopback address that plays the platform for the wizard and
 * prints what happens on the console. Start has a fixed order: bind a port, prepare the catalog
 * with the address that port gives, then register the routes; Serve then blocks until Stop.
 * Handlers run on the HTTP library's worker threads and share the current catalog, which mu_
 * guards and each successful catalog request replaces, and an atomic counter for created objects.
 * The handlers under /api/setup and /api/demo check the key before anything else.
 */
#include "demo_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace velmo::demo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The replace handler matters because HandleUnknown echoes the request path, which can decode to
// bytes that are not UTF-8; the default handler would throw on them.
void WriteJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

// The body as a JSON object, or nothing (printed as a problem by the caller).
std::optional<ordered_json> ParseObject(const std::string& body) {
  // The false argument turns exceptions off, so malformed text comes back as a discarded value.
  // Valid JSON of another kind, such as "[1]", is refused by the check below.
  ordered_json value = ordered_json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Meant for console text, so nothing is hidden: an absent member reads "(missing)" and the number
// 5 reads "5".
std::string Str(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return "(missing)";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string Compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Works one character at a time, so the "&" of an inserted entity is not escaped again. Single
// quotes pass through, so the result belongs in element text or double-quoted attributes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Held while an event is written to stdout, so lines from different worker threads do not mix.
std::mutex printMu;

bool IsPortAnswering(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(1);
  auto res = client.Get("/");
  // Any outcome but a failed connection counts as taken. A program that accepts the connection and
  // never sends an HTTP reply ends in a read error, which still proves that something listens.
  return res || res.error() != httplib::Error::Connection;
}

}  // namespace

void PrintEvent(std::string_view what, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::string out = fmt::format("[{:%H:%M:%S}] {:<11} ", fmt::localtime(now), what);
  // The indent equals the printed prefix: 11 characters for "[12:34:56] ", 11 for the padded word
  // and a space make 23. A longer word widens it by the same amount.
  const std::string indent(out.size(), ' ');
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    // A newline at the very end does not start another line, so "a\n" prints one line, while
    // "a\n\nb" keeps its blank middle line.
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    out += indent;
    start = end + 1;
  }
  // Formatting is done by now, so the lock is held only for the write and the flush.
  std::lock_guard lock(printMu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string MakeApiKey(std::string_view prefix) {
  unsigned char bytes[12];
  // Twelve bytes give the 24 digits. If OpenSSL's generator fails, std::random_device fills the
  // array, keeping the low 8 bits of each number.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device source;
    for (auto& b : bytes) b = static_cast<unsigned char>(source());
  }
  std::string key(prefix);
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

Result<std::unique_ptr<DemoPlatform>> DemoPlatform::Start(DemoOptions options) {
  std::unique_ptr<DemoPlatform> p(new DemoPlatform(std::move(options)));
  p->http_.set_tcp_nodelay(true);
  // An idle keep-alive connection occupies a worker thread until this many seconds pass, so a
  // short time frees threads sooner and lets the server stop quickly.
  p->http_.set_keep_alive_timeout(1);

  const int wanted = p->options_.port;
  const bool fallBack = p->options_.fallBackToAnyPort;
  if (wanted > 0) {
    // The HTTP library binds with SO_REUSEPORT, so a second listener on a
    // taken port would succeed and share its connections; ask the port first.
    errno = 0;
    // When the port answers and fallBack is set, nothing is bound here and port_ stays 0, which
    // sends control to the any-port branch below. A failed bind with fallBack set takes the same
    // way.
    if (IsPortAnswering(wanted)) {
      if (!fallBack) return Fail(fmt::format("listen 127.0.0.1:{}: another program listens there", wanted));
    } else if (p->http_.bind_to_port("127.0.0.1", wanted)) {
      p->port_ = wanted;
    } else if (!fallBack) {
      // Saved first, because building the message could change errno.
      const int err = errno;
      return Fail(fmt::format("listen 127.0.0.1:{}: {}", wanted, err != 0 ? std::strerror(err) : "cannot bind"));
    }
  }
  // Reached with 0 when no port was asked for or the wanted one was given up; bind_to_any_port
  // returns the port the system chose, or a negative value on failure.
  if (p->port_ == 0) {
    p->port_ = p->http_.bind_to_any_port("127.0.0.1");
    if (p->port_ <= 0) return Fail("listen 127.0.0.1:0: no free loopback port");
  }

  // Must follow the binding: Origin() contains port_, and the prepared document has that address
  // written into its script URLs.
  auto catalog = PrepareCatalog(p->options_.catalogPath, p->Origin());
  if (!catalog) return std::unexpected(catalog.error());
  // No lock is needed yet, as no request is handled before Serve.
  p->catalog_ = std::make_shared<const PreparedCatalog>(std::move(*catalog));
  p->Register();
  return p;
}

// Meaningful only once Start has set port_.
std::string DemoPlatform::Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Hands out shared ownership, so a caller's catalog stays alive and unchanged even if
// HandleCatalog installs a newer one meanwhile.
std::shared_ptr<const PreparedCatalog> DemoPlatform::Catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

// Blocks the calling thread, so Stop has to come from another one. It relies on the socket Start
// has bound.
Status DemoPlatform::Serve() {
  if (!http_.listen_after_bind()) return Fail("serve: the listener stopped");
  return {};
}

void DemoPlatform::Stop() { http_.stop(); }

void DemoPlatform::Register() {
  using Handler = void (DemoPlatform::*)(const httplib::Request&, httplib::Response&);
  // The routes keep the raw this pointer. Start creates the object on the heap, so moving the
  // unique_ptr that owns it does not change the address.
  auto bind = [this](Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
  };
  http_.Get("/api/setup/catalog", bind(&DemoPlatform::HandleCatalog));
  http_.Post("/api/setup/run-log", bind(&DemoPlatform::HandleRunLog));
  http_.Post("/api/setup/apply-result", bind(&DemoPlatform::HandleApplyResult));
  // The group limits the kind to letters, digits, "_" and "-", and HandleCreate reads it as
  // matches[1].
  http_.Post(R"(/api/demo/([A-Za-z0-9_-]+))", bind(&DemoPlatform::HandleCreate));
  http_.Get(R"(/scripts/.+)", bind(&DemoPlatform::HandleScript));
  http_.Get(R"(/Docs/Help/.*)", bind(&DemoPlatform::HandleHelp));
  http_.Get("/", bind(&DemoPlatform::HandleHome));
  // The library takes the first pattern that matches, in order of registration, so these
  // catch-alls must stay last or they would hide the routes above.
  const auto unknown = bind(&DemoPlatform::HandleUnknown);
  http_.Get(".*", unknown);
  http_.Post(".*", unknown);
  http_.Put(".*", unknown);
  http_.Delete(".*", unknown);
  http_.Patch(".*", unknown);
}

// On false the 401 is already written to res and the handler must return without touching it. The
// console tells a wrong key from a missing header; the client gets the same text for both.
bool DemoPlatform::CheckKey(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("X-Api-Key") == options_.apiKey) return true;
  const std::string reason = req.has_header("X-Api-Key") ? "wrong X-Api-Key" : "no X-Api-Key header";
  PrintEvent("rejected", fmt::format("{} {}: {} (answered 401)", req.method, req.path, reason));
  WriteJson(res, 401, {{"error", "invalid API key"}});
  return false;
}

// The wizard sends the catalog's organization id with every request after
// connecting; say so when it does not match, since a real platform would care.
void DemoPlatform::NoteOrganization(const httplib::Request& req) {
  // A missing header reads as "", which equals the id of a catalog without one, so that case
  // prints nothing. A mismatch is only printed and the request goes on.
  const std::string expected = Catalog()->organizationId;
  const std::string sent = req.get_header_value("X-Organization-Id");
  if (sent != expected) {
    PrintEvent("note", fmt::format("{} {} came with X-Organization-Id \"{}\", the catalog says \"{}\"",
                                   req.method, req.path, sent, expected));
  }
}

void DemoPlatform::HandleCatalog(const httplib::Request& req, httplib::Response& res) {
  if (!CheckKey(req, res)) return;
  // Re-read on every request, so an author's edits show at the next connect.
  auto loaded = PrepareCatalog(options_.catalogPath, Origin());
  // A failed reload leaves catalog_ as it was, so scripts from the last good load can still be
  // fetched while the author mends the file.
  if (!loaded) {
    PrintEvent("error", fmt::format("catalog not sent: {}", loaded.error().message));
    WriteJson(res, 500, {{"error", loaded.error().message}});
    return;
  }
  // Loading happens outside the lock, which covers just the pointer swap. The swap comes before
  // the reply, so the scripts named in the document can be found by the time the wizard asks for
  // them.
  auto catalog = std::make_shared<const PreparedCatalog>(std::move(*loaded));
  {
    std::lock_guard lock(mu_);
    catalog_ = catalog;
  }
  // Uses the local pointer from here on: another request may replace catalog_ at any moment, and
  // the reply should match what was loaded and printed here.
  for (const auto& w : catalog->warnings) PrintEvent("warning", w);
  PrintEvent("catalog", fmt::format("sent {} ({} features, {} scripts)", options_.catalogPath,
                                    catalog->featureCount, catalog->scripts.size()));
  res.set_content(catalog->document, "application/json");
}

void DemoPlatform::HandleRunLog(const httplib::Request& req, httplib::Response& res) {
  if (!CheckKey(req, res)) return;
  NoteOrganization(req);
  auto body = ParseObject(req.body);
  if (!body) {
    PrintEvent("rejected", "POST /api/setup/run-log: the body is not a JSON object: " + req.body);
    WriteJson(res, 400, {{"error", "body is not a JSON object"}});
    return;
  }
  const std::string status = Str(*body, "status");
  const std::string message = Str(*body, "message");
  // Reads like "f / s1: FAILED — no access". An absent message becomes "(missing)" and is printed,
  // while an empty one is left out.
  std::string text = fmt::format("{} / {}: {}", Str(*body, "featureId"), Str(*body, "stepId"),
                                 status == "failed" ? "FAILED" : status);
  if (!message.empty()) text += " — " + message;
  PrintEvent("step", text);
  WriteJson(res, 200, {{"ok", true}});
}

void DemoPlatform::HandleApplyResult(const httplib::Request& req, httplib::Response& res) {
  if (!CheckKey(req, res)) return;
  NoteOrganization(req);
  auto body = ParseObject(req.body);
  // The contains test must come first, because operator[] on this non-const object would add a
  // null member for an absent name. A missing featureId is tolerated and shows as "(missing)".
  if (!body || !body->contains("results") || !(*body)["results"].is_object()) {
    PrintEvent("rejected", "POST /api/setup/apply-result: expected {\"featureId\", \"results\": {…}}, got " +
                               req.body);
    WriteJson(res, 400, {{"error", "expected an object with featureId and results"}});
    return;
  }
  const ordered_json& results = (*body)["results"];
  std::string text = fmt::format("{} saved {} result{}:", Str(*body, "featureId"), results.size(),
                                 results.size() == 1 ? "" : "s");
  for (const auto& [key, value] : results.items()) {
    // Strings are printed bare and other values with their JSON type, so the number 8080 appears
    // as "8080 (number)" and the string "8080" without a note.
    text += fmt::format("\n  {} = {}", key,
                        value.is_string() ? value.get<std::string>() : Compact(value) + " (" + value.type_name() + ")");
  }
  PrintEvent("write-back", text);
  WriteJson(res, 200, {{"ok", true}});
}

void DemoPlatform::HandleCreate(const httplib::Request& req, httplib::Response& res) {
  if (!CheckKey(req, res)) return;
  NoteOrganization(req);
  auto body = ParseObject(req.body);
  if (!body) {
    PrintEvent("rejected", fmt::format("POST {}: the body is not a JSON object: {}", req.path, req.body));
    WriteJson(res, 400, {{"error", "body is not a JSON object"}});
    return;
  }
  const std::string kind = req.matches[1];
  ordered_json reply;
  // One counter serves all kinds, so a "users" object followed by a "webhooks" one gives "users-1"
  // and "webhooks-2". Being atomic, it gives no number twice to requests running in parallel.
  reply["id"] = fmt::format("{}-{}", kind, ++created_);
  reply["key"] = MakeApiKey("dk_");
  if (kind == "webhooks") reply["webhookUrl"] = fmt::format("{}/hooks/{}", Origin(), reply["id"].get<std::string>());
  reply["received"] = *body;
  // The generated key goes out in the reply but is not part of the printed event.
  PrintEvent("api", fmt::format("POST {} {}\n→ created {}", req.path, Compact(*body), reply["id"].get<std::string>()));
  res.status = 200;
  res.set_content(Compact(reply), "application/json");
}

void DemoPlatform::HandleScript(const httplib::Request& req, httplib::Response& res) {
  // Holding this pointer keeps it and the bytes it refers to valid if a catalog request swaps
  // catalog_ during the reply.
  const auto catalog = this->Catalog();
  // The library has already decoded the path, so a request for "/scripts/my%20script.ps1" finds
  // the entry "/scripts/my script.ps1".
  auto it = catalog->scripts.find(req.path);
  if (it == catalog->scripts.end()) {
    PrintEvent("not found", fmt::format("GET {}: no script of the catalog has this address", req.path));
    WriteJson(res, 404, {{"error", "no such script"}});
    return;
  }
  PrintEvent("script", fmt::format("GET {} ({} bytes, sha256 {})", req.path, it->second.bytes.size(),
                                   it->second.sha256));
  // Sends the bytes kept from the load, not the file as it is now, so they still match the digest
  // computed for that catalog. Edits reach the wizard after its next catalog request.
  res.set_content(it->second.bytes, "text/plain; charset=utf-8");
}

void DemoPlatform::HandleHelp(const httplib::Request& req, httplib::Response& res) {
  // The route guarantees the prefix, so substr cannot throw; the page name may be empty. It is
  // decoded text and can contain "<", hence the escaping before it goes into the HTML.
  const std::string page = req.path.substr(std::string_view("/Docs/Help/").size());
  res.set_content(fmt::format(R"(<!doctype html><meta charset="utf-8"><title>Help: {0}</title>
<body style="font-family:sans-serif;max-width:40em;margin:3em auto">
<h1>Help: {0}</h1>
<p>This is the demo platform's stand-in for the documentation site. A real build
of the wizard links to <code>&lt;documentation site&gt;/Docs/Help/{0}</code>.</p>
</body>
)",
                              HtmlEscape(page)),
                  "text/html; charset=utf-8");
}

void DemoPlatform::HandleHome(const httplib::Request&, httplib::Response& res) {
  res.set_content(fmt::format("VELMO demo platform.\n\nThis address is the platform, not the wizard. Connect the "
                              "wizard with the API base URL {}/api and the key printed on the demo's console.\n",
                              Origin()),
                  "text/plain; charset=utf-8");
}

// Gets both unknown paths and known paths with the wrong method, such as GET on
// /api/setup/run-log, and answers 404 for either without checking the key.
void DemoPlatform::HandleUnknown(const httplib::Request& req, httplib::Response& res) {
  PrintEvent("not found", fmt::format("{} {}: the demo platform has no such route (answered 404)", req.method,
                                      req.path));
  WriteJson(res, 404, {{"error", fmt::format("no route {} {}", req.method, req.path)}});
}

}  // namespace velmo::demo
