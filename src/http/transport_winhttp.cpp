// Transfers over WinHTTP in asynchronous mode, the Windows counterpart of the
// libcurl transport. One engine thread owns every transfer: it opens the
// requests, follows redirects, keeps the pauses between attempts and each
// attempt's deadline. WinHTTP's callbacks, which come on WinHTTP's own
// threads, only hand events to it. So a burst of step reports costs no thread
// each, and transfers start in the order they were made.
//
// Where WinHTTP's own behaviour differs from the libcurl build's, it is turned
// off and done here: redirects (exact rules and texts), the time limit of an
// attempt (WinHTTP's time-outs do not cut off a server that delays its
// headers), proxies from the environment, gzip (not every WinHTTP inflates),
// and error texts (the system has none for WinHTTP's codes).

#include <windows.h>

#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "http/http_url.h"
#include "http/proxy_env.h"
#include "http/transport.h"
#include "http/transport_winhttp.h"
#include "platform/environment.h"

namespace velmo::http {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers under way at once; the rest wait in line.
constexpr size_t kMaxActive = 256;
constexpr int kMaxRedirects = 10;
constexpr DWORD kReadSize = 64 * 1024;
constexpr auto kIdleWait = std::chrono::seconds(60);
constexpr wchar_t kUserAgent[] = L"velmo-setup (WinHTTP)";

thread_local bool onTransferThread = false;

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX));
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(std::min<size_t>(wide.size(), INT_MAX));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A header value that would break the request: control bytes other than tab.
bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// What the caller asked for.
enum class Mode {
  kTransfer,  // any status is an answer; the body is read whatever the status
  kDownload,  // only 200 is; other statuses fail at their headers
};

struct Call;

// What WinHTTP may still touch after a request is given up: the context
// value, the body being sent and the buffer being read into. Freed when the
// request handle reports that it is closing, the last callback it makes.
struct RequestContext {
  Call* call = nullptr;  // null once the call has moved on
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  std::string body;
  std::vector<char> buffer;
};

struct Event {
  RequestContext* ctx;
  DWORD status;
  DWORD value;  // bytes read, an error code or secure-failure flags
};

// One transfer and the attempt under way.
struct Call {
  Mode mode = Mode::kTransfer;
  Exchange exchange;
  RetryPolicy retry;
  TransferDone done;
  int attemptsMade = 0;

  std::string url;  // of the request under way (redirects change it)
  std::string method;
  std::optional<std::string> body;
  int redirects = 0;
  Clock::time_point started;
  Clock::time_point deadline;
  RequestContext* ctx = nullptr;
  std::string peerHost;  // where the connection goes (the proxy, if any), for error texts
  int peerPort = 0;
  bool viaProxy = false;
  DWORD secureFailure = 0;
  bool finalHeaders = false;  // the headers of the answer that is not followed further have arrived
  DWORD status = 0;
  bool gzip = false;
  std::string received;
};

std::string ElapsedMs(const Call& call) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call.started).count());
}

std::string TimedOutText(const Call& call) {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ElapsedMs(call),
                     call.received.size());
}

std::string CertificateProblem(DWORD flags, const Call& call) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    auto url = ParseHttpUrl(call.url);
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       url ? url->host : "");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "SSL certificate problem: unable to get local issuer certificate";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "SSL certificate problem: certificate has expired";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "SSL certificate problem: certificate revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "SSL certificate problem: unable to get certificate CRL";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "SSL certificate problem: unsuitable certificate purpose";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "SSL certificate problem: invalid certificate";
  return "SSL connect error";
}

// The text for a WinHTTP or socket error code, worded like the libcurl
// build's (the system's message table has no texts for WinHTTP's codes).
std::string ErrorText(DWORD code, const Call& call) {
  const std::string what = call.viaProxy ? "proxy" : "host";
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return TimedOutText(call);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("Could not resolve {}: {}", what, call.peerHost);
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", call.peerHost,
                         call.peerPort, ElapsedMs(call));
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return call.finalHeaders ? "transfer closed with outstanding read data remaining" : "Empty reply from server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Weird server reply";
    case ERROR_WINHTTP_INVALID_URL:
      return "URL using bad/illegal format or missing URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Unsupported protocol";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return CertificateProblem(call.secureFailure, call);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "SSL connect error";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "SSL certificate problem: unable to get local issuer certificate";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "SSL certificate problem: certificate has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return CertificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, call);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL certificate problem: certificate revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "SSL certificate problem: unable to get certificate CRL";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "SSL certificate problem: invalid certificate";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "SSL peer asks for a client certificate";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return fmt::format("Could not use the system's proxy settings (WinHTTP error {})", code);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_WINHTTP_OUT_OF_HANDLES:
      return "Out of memory";
    default:
      return fmt::format("WinHTTP error {}", code);
  }
}

// The answer's body with its gzip or zlib content coding undone.
Result<std::string> Inflate(const std::string& packed) {
  z_stream zs{};
  // 32 + 15 window bits: a gzip or a zlib wrapper, told apart by its header.
  if (inflateInit2(&zs, 32 + 15) != Z_OK) return Fail("Error while processing content unencoding: out of memory");
  std::string out;
  char chunk[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(packed.size(), UINT_MAX));
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the data ended early
  }
  const std::string reason = zs.msg != nullptr ? zs.msg : "incomplete data";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("Error while processing content unencoding: " + reason);
  return out;
}

std::optional<std::string> QueryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

class Engine {
 public:
  // The engine lives until the process ends: it is never destroyed, so
  // neither its thread nor WinHTTP's callbacks run into freed state.
  static Engine& Shared() {
    static Engine* engine = new Engine();
    return *engine;
  }

  void Submit(std::unique_ptr<Call> call) {
    if (session_ == nullptr) {
      Deliver(*call, Fail("cannot start the HTTP transport: " + startError_));
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(call));
    }
    cv_.notify_one();
  }

  // Called by WinHTTP's callback, on any thread.
  void Post(Event event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    cv_.notify_one();
  }

 private:
  Engine() {
    // The system's proxy settings (and proxy auto-configuration) apply to
    // requests that the environment does not send elsewhere. Windows before
    // 8.1 lacks the automatic type and gets the older default one.
    session_ = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ == nullptr) {
      session_ = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (session_ == nullptr) {
      startError_ = fmt::format("WinHTTP error {}", ::GetLastError());
      return;
    }
    const DWORD notifications =
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (::WinHttpSetStatusCallback(session_, &OnStatus, notifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      startError_ = fmt::format("WinHTTP error {}", ::GetLastError());
      ::WinHttpCloseHandle(session_);
      session_ = nullptr;
      return;
    }
    DWORD connections = kMaxActive;
    ::WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof connections);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    onTransferThread = true;
    for (;;) {
      std::deque<std::unique_ptr<Call>> incoming;
      std::deque<Event> events;
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, NextWake(), [&] { return !incoming_.empty() || !events_.empty(); });
        incoming.swap(incoming_);
        events.swap(events_);
      }
      for (auto& call : incoming) waiting_.push_back(std::move(call));
      for (const Event& event : events) Handle(event);

      const auto now = Clock::now();
      while (!paused_.empty() && paused_.begin()->first <= now) {
        waiting_.push_back(std::move(paused_.begin()->second));
        paused_.erase(paused_.begin());
      }
      while (!waiting_.empty() && active_.size() < kMaxActive) {
        auto call = std::move(waiting_.front());
        waiting_.pop_front();
        StartAttempt(std::move(call));
      }
      std::vector<Call*> late;
      for (const auto& [raw, call] : active_) {
        if (call->deadline <= now) late.push_back(raw);
      }
      for (Call* call : late) Finish(call, FailureOf(*call, TimedOutText(*call)));
    }
  }

  Clock::time_point NextWake() const {
    auto wake = Clock::now() + kIdleWait;
    if (!paused_.empty()) wake = std::min(wake, paused_.begin()->first);
    for (const auto& [raw, call] : active_) wake = std::min(wake, call->deadline);
    return wake;
  }

  void StartAttempt(std::unique_ptr<Call> owned) {
    Call* call = owned.get();
    active_.emplace(call, std::move(owned));
    ++call->attemptsMade;
    call->url = call->exchange.url;
    call->method = call->exchange.method;
    call->body = call->exchange.body;
    call->redirects = 0;
    call->started = Clock::now();
    call->deadline = call->started + call->exchange.timeout;
    // A request that cannot be built fails this attempt like any other failure.
    for (const auto& [name, value] : call->exchange.headers) {
      if (!IsValidHeaderValue(value) || !IsValidHeaderValue(name)) {
        Finish(call, Fail(fmt::format("invalid value for header \"{}\"", name)));
        return;
      }
    }
    OpenRequest(call);
  }

  // Opens and sends the request for call->url: the attempt's first, or the
  // next one after a redirect.
  void OpenRequest(Call* call) {
    call->finalHeaders = false;
    call->secureFailure = 0;
    call->status = 0;
    call->gzip = false;
    call->received.clear();

    auto url = ParseHttpUrl(call->url);
    if (!url) {
      Finish(call, FailureOf(*call, url.error().message));
      return;
    }
    if (!IsSupportedScheme(url->scheme)) {
      Finish(call, FailureOf(*call, UnsupportedSchemeText(url->scheme)));
      return;
    }
    // The platform on this machine is always reached directly, as in the
    // libcurl build; everything else as the environment says, and failing
    // that as the system's settings say.
    ProxyRoute route{.kind = ProxyRoute::Kind::kDirect, .proxy = {}};
    if (call->mode == Mode::kDownload || !IsLoopbackHost(url->host)) {
      auto chosen = ProxyFromEnvironment(url->scheme, url->host, [](const std::string& name) {
        return platform::GetEnv(name);
      });
      if (!chosen) {
        Finish(call, FailureOf(*call, chosen.error().message));
        return;
      }
      route = *chosen;
    }
    call->viaProxy = route.kind == ProxyRoute::Kind::kProxy;
    call->peerHost = call->viaProxy ? route.proxy.host : url->host;
    call->peerPort = call->viaProxy ? route.proxy.port : url->port;

    auto* ctx = new RequestContext();
    ctx->call = call;
    ctx->buffer.resize(kReadSize);
    if (call->body) ctx->body = *call->body;
    call->ctx = ctx;

    const bool https = url->scheme == "https";
    ctx->connect = ::WinHttpConnect(session_, Wide(url->host).c_str(), static_cast<INTERNET_PORT>(url->port), 0);
    if (ctx->connect == nullptr) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    // The target goes out as given, already escaped, as libcurl sends it.
    const DWORD flags = (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    ctx->request = ::WinHttpOpenRequest(ctx->connect, Wide(call->method).c_str(), Wide(url->target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (ctx->request == nullptr) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    auto context = reinterpret_cast<DWORD_PTR>(ctx);
    if (!::WinHttpSetOption(ctx->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(ctx->request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    if (!SetProxy(ctx->request, route)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    // WinHTTP's own limits never end an attempt before its deadline does.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call->deadline - Clock::now()).count();
    const int limit = static_cast<int>(std::clamp<int64_t>(left + 1000, 1000, INT_MAX));
    ::WinHttpSetTimeouts(ctx->request, limit, limit, limit, limit);

    std::wstring headers;
    if (call->mode == Mode::kTransfer) {
      for (const auto& [name, value] : call->exchange.headers) headers += Wide(name + ": " + value + "\r\n");
    }
    headers += L"Accept-Encoding: gzip\r\n";
    if (!::WinHttpAddRequestHeaders(ctx->request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    const DWORD length = static_cast<DWORD>(std::min<size_t>(ctx->body.size(), MAXDWORD));
    void* data = ctx->body.empty() ? WINHTTP_NO_REQUEST_DATA : ctx->body.data();
    if (!::WinHttpSendRequest(ctx->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, context)) {
      FailWithCode(call, ::GetLastError());
    }
  }

  // Sends the request through the environment's proxy, directly, or (the
  // environment names none) as the session's system settings say.
  static bool SetProxy(HINTERNET request, const ProxyRoute& route) {
    if (route.kind == ProxyRoute::Kind::kUnset) return true;
    const bool named = route.kind == ProxyRoute::Kind::kProxy;
    std::wstring name = named ? Wide(fmt::format("{}:{}", route.proxy.host, route.proxy.port)) : std::wstring();
    std::wstring bypass;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    info.lpszProxy = named ? name.data() : nullptr;
    info.lpszProxyBypass = named ? bypass.data() : nullptr;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info)) return false;
    if (named && !route.proxy.user.empty()) {
      std::wstring user = Wide(route.proxy.user), password = Wide(route.proxy.password);
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    }
    return true;
  }

  void Handle(const Event& event) {
    RequestContext* ctx = event.ctx;
    if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      delete ctx;
      return;
    }
    Call* call = ctx->call;
    if (call == nullptr) return;
    switch (event.status) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        call->secureFailure = event.value;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!::WinHttpReceiveResponse(ctx->request, nullptr)) FailWithCode(call, ::GetLastError());
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        OnHeaders(call);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        OnRead(call, event.value);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        FailWithCode(call, event.value);
        break;
      default:
        break;
    }
  }

  void OnHeaders(Call* call) {
    HINTERNET request = call->ctx->request;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    const std::optional<std::string> location = QueryHeader(request, WINHTTP_QUERY_LOCATION);
    if (Follows(*call, status, location)) {
      Redirect(call, status, Trim(*location));
      return;
    }
    call->finalHeaders = true;
    call->status = status;
    if (call->mode == Mode::kDownload && status != 200) {
      Finish(call, Fail(fmt::format("HTTP {}", status)));
      return;
    }
    const std::string coding = Lower(Trim(QueryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING).value_or("")));
    call->gzip = coding == "gzip" || coding == "x-gzip";
    ReadMore(call);
  }

  // libcurl follows any 3xx answer with a non-empty Location; the script
  // download takes only the five redirect codes and fails at other 3xx.
  static bool Follows(const Call& call, DWORD status, const std::optional<std::string>& location) {
    if (status < 300 || status > 399 || !location || Trim(*location).empty()) return false;
    if (call.mode == Mode::kTransfer) return true;
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  void Redirect(Call* call, DWORD status, const std::string& location) {
    if (call->redirects >= kMaxRedirects) {
      Finish(call, FailureOf(*call, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
      return;
    }
    ++call->redirects;
    // As libcurl: a POST turns into a GET after 301, 302 and 303, and every
    // method but HEAD after 303; 307 and 308 keep the method and the body.
    const bool toGet = ((status == 301 || status == 302 || status == 303) && call->method == "POST") ||
                       (status == 303 && call->method != "HEAD");
    if (toGet) {
      call->method = "GET";
      call->body.reset();
    }
    call->url = ResolveLocation(call->url, location);
    CloseRequest(call);
    OpenRequest(call);
  }

  void ReadMore(Call* call) {
    RequestContext* ctx = call->ctx;
    if (!::WinHttpReadData(ctx->request, ctx->buffer.data(), kReadSize, nullptr)) FailWithCode(call, ::GetLastError());
  }

  void OnRead(Call* call, DWORD n) {
    if (n > 0) {
      call->received.append(call->ctx->buffer.data(), std::min<DWORD>(n, kReadSize));
      ReadMore(call);
      return;
    }
    std::string body = std::move(call->received);
    call->received.clear();
    if (call->gzip) {
      auto inflated = Inflate(body);
      if (!inflated) {
        Finish(call, FailureOf(*call, inflated.error().message));
        return;
      }
      body = std::move(*inflated);
    }
    if (call->mode == Mode::kDownload || (call->status >= 200 && call->status <= 299)) {
      Finish(call, std::move(body));
    } else {
      Finish(call, Fail(fmt::format("HTTP {}: {}", call->status, body)));
    }
  }

  // A transport failure in the libcurl build's words: "read response: "
  // before it once the final answer's headers are in; for a download,
  // GET "<url>": before it.
  Result<std::string> FailureOf(const Call& call, std::string text) const {
    if (call.mode == Mode::kDownload) return Fail(fmt::format("GET \"{}\": {}", call.exchange.url, text));
    if (call.finalHeaders) return Fail("read response: " + text);
    return Fail(std::move(text));
  }

  void FailWithCode(Call* call, DWORD code) { Finish(call, FailureOf(*call, ErrorText(code, *call))); }

  // Gives up the request under way; WinHTTP frees its context later.
  void CloseRequest(Call* call) {
    RequestContext* ctx = call->ctx;
    if (ctx == nullptr) return;
    call->ctx = nullptr;
    ctx->call = nullptr;
    if (ctx->request != nullptr) {
      // The context goes with the handle's closing notice if it was set;
      // without it no notice names the context, so it goes now.
      DWORD_PTR context = 0;
      DWORD size = sizeof context;
      const bool named = ::WinHttpQueryOption(ctx->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, &size) &&
                         context == reinterpret_cast<DWORD_PTR>(ctx);
      ::WinHttpCloseHandle(ctx->request);
      if (ctx->connect != nullptr) ::WinHttpCloseHandle(ctx->connect);
      if (!named) delete ctx;
      return;
    }
    if (ctx->connect != nullptr) ::WinHttpCloseHandle(ctx->connect);
    delete ctx;
  }

  // Ends the attempt under way: either the transfer is over (success, or no
  // attempt left) or the next attempt waits for the pause to end.
  void Finish(Call* raw, Result<std::string> outcome) {
    CloseRequest(raw);
    auto it = active_.find(raw);
    if (it == active_.end()) return;
    std::unique_ptr<Call> call = std::move(it->second);
    active_.erase(it);
    if (outcome || call->attemptsMade >= std::max(1, call->retry.attempts)) {
      Deliver(*call, std::move(outcome));
      return;
    }
    paused_.emplace(Clock::now() + call->retry.pause, std::move(call));
  }

  static void Deliver(Call& call, Result<std::string> outcome) {
    if (!call.done) return;
    try {
      call.done(std::move(outcome));
    } catch (...) {
      // A callback that throws must not end the transfer thread.
    }
  }

  HINTERNET session_ = nullptr;  // set before the thread starts, never changed
  std::string startError_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Call>> incoming_;  // guarded by mu_
  std::deque<Event> events_;                    // guarded by mu_

  // Only the engine thread touches what follows.
  std::deque<std::unique_ptr<Call>> waiting_;
  std::multimap<Clock::time_point, std::unique_ptr<Call>> paused_;
  std::unordered_map<Call*, std::unique_ptr<Call>> active_;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  Event event{reinterpret_cast<RequestContext*>(context), status, 0};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      event.value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      event.value = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      event.value = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      break;
    default:
      return;
  }
  Engine::Shared().Post(event);
}

Result<std::string> Wait(std::unique_ptr<Call> call) {
  if (onTransferThread) return Fail("an HTTP transfer cannot wait on the transfer thread");
  // Shared with the callback, so the promise outlives set_value on the other thread.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto outcome = promise->get_future();
  call->done = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
  Engine::Shared().Submit(std::move(call));
  return outcome.get();
}

}  // namespace

Result<std::string> PerformDownload(const std::string& url, std::chrono::milliseconds timeout) {
  auto call = std::make_unique<Call>();
  call->mode = Mode::kDownload;
  call->exchange = Exchange{.method = "GET", .url = url, .body = std::nullopt, .headers = {}, .timeout = timeout};
  call->retry = RetryPolicy{.attempts = 1, .pause = {}};
  return Wait(std::move(call));
}

void StartTransfer(Exchange exchange, RetryPolicy retry, TransferDone done) {
  auto call = std::make_unique<Call>();
  call->exchange = std::move(exchange);
  call->retry = retry;
  call->done = std::move(done);
  Engine::Shared().Submit(std::move(call));
}

Result<std::string> PerformTransfer(Exchange exchange, RetryPolicy retry) {
  auto call = std::make_unique<Call>();
  call->exchange = std::move(exchange);
  call->retry = retry;
  return Wait(std::move(call));
}

}  // namespace velmo::http
