// The system transport of the Windows build: WinHTTP in asynchronous mode,
// the counterpart of the libcurl transport. One engine thread owns every
// exchange: it opens the requests, follows redirects, keeps the pauses
// between attempts and each attempt's deadline, and calls every done
// callback. WinHTTP's callbacks, which come on WinHTTP's own threads, only
// hand events to it. So a burst of step reports costs no thread each, and
// exchanges start in the order they were made.
//
// Where WinHTTP's own behaviour differs from the libcurl build's, it is turned
// off and done here: redirects (the rules of http/redirect.h), the time limit
// of an attempt (WinHTTP's time-outs do not cut off a server that delays its
// headers), proxies from the environment, gzip (not every WinHTTP inflates),
// and error texts (the system has none for WinHTTP's codes).
//
// The one file outside src/platform that includes <windows.h>: WinHTTP is an
// operating-system interface through and through, and this is its only user.

#include <windows.h>

#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/mutex.h"
#include "http/http_url.h"
#include "http/proxy_env.h"
#include "http/redirect.h"
#include "http/transport.h"

namespace velmo::http {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers under way at once; the rest wait in line.
constexpr size_t kMaxActive = 256;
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

// One environment variable, read as the system holds it (UTF-16), in UTF-8.
std::optional<std::string> EnvironmentValue(const std::string& name) {
  const std::wstring wideName = Wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile
  value.resize(length);
  return Narrow(value);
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

struct Call;
class WinHttpTransport;

// What WinHTTP may still touch after a request is given up: the context
// value, the body being sent and the buffer being read into. Freed when the
// request handle reports that it is closing, the last callback it makes.
struct RequestContext {
  WinHttpTransport* transport = nullptr;  // where its events go
  Call* call = nullptr;                   // null once the call has moved on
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

// One exchange and the attempt under way.
struct Call {
  Exchange exchange;
  RetryPolicy retry;
  Done done;
  int attemptsMade = 0;

  // The request under way; redirects change them.
  std::string url;
  std::string method;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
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

class WinHttpTransport final : public Transport {
 public:
  // Lives until the process ends (SystemTransport never destroys it), so
  // neither its thread nor WinHTTP's callbacks run into freed state.
  WinHttpTransport() {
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
    std::thread([this] { Loop(); }).detach();
  }

  void Start(Exchange exchange, RetryPolicy retry, Done done) override EXCLUDES(mu_) {
    auto call = std::make_unique<Call>();
    call->exchange = std::move(exchange);
    call->retry = retry;
    call->done = std::move(done);
    if (session_ == nullptr) {
      Deliver(*call, Failure("cannot start the HTTP transport: " + startError_));
      return;
    }
    {
      MutexLock lock(mu_);
      incoming_.push_back(std::move(call));
    }
    wake_.Signal();
  }

  // Called by WinHTTP's callback, on any thread.
  void Post(Event event) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      events_.push_back(event);
    }
    wake_.Signal();
  }

 protected:
  bool IsTransferThread() const override { return onTransferThread; }

 private:
  void Loop() EXCLUDES(mu_) {
    onTransferThread = true;
    for (;;) {
      std::deque<std::unique_ptr<Call>> incoming;
      std::deque<Event> events;
      {
        MutexLock lock(mu_);
        if (incoming_.empty() && events_.empty()) {
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextWake() - Clock::now());
          if (wait.count() > 0) wake_.WaitFor(wait);
        }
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

  static Outcome Failure(std::string text) { return Outcome{.status = 0, .body = {}, .error = std::move(text)}; }

  // A failure of the request under way: with the final answer's status when
  // its headers are in (the failure came while its body was being read).
  static Outcome FailureOf(const Call& call, std::string text) {
    return Outcome{.status = call.finalHeaders ? static_cast<int>(call.status) : 0,
                   .body = {},
                   .error = std::move(text)};
  }

  void StartAttempt(std::unique_ptr<Call> owned) {
    Call* call = owned.get();
    active_.emplace(call, std::move(owned));
    ++call->attemptsMade;
    call->url = call->exchange.url;
    call->method = call->exchange.method;
    call->body = call->exchange.body;
    call->headers = call->exchange.headers;
    call->redirects = 0;
    call->started = Clock::now();
    call->deadline = call->started + call->exchange.timeout;
    // A request that cannot be built fails this attempt like any other failure.
    for (const auto& [name, value] : call->headers) {
      if (!IsValidHeaderValue(value) || !IsValidHeaderValue(name)) {
        Finish(call, Failure(fmt::format("invalid value for header \"{}\"", name)));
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
    // A platform on this machine is always reached directly, as in the
    // libcurl build; everything else as the environment says, and failing
    // that as the system's settings say.
    ProxyRoute route{.kind = ProxyRoute::Kind::kDirect, .proxy = {}};
    if (!IsLoopbackHost(url->host)) {
      auto chosen = ProxyFromEnvironment(url->scheme, url->host, &EnvironmentValue);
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
    ctx->transport = this;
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
    for (const auto& [name, value] : call->headers) headers += Wide(name + ": " + value + "\r\n");
    headers += L"Accept-Encoding: gzip\r\n";
    if (!::WinHttpAddRequestHeaders(ctx->request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    // A POST, PUT or PATCH without a body still says so, as libcurl's does.
    const bool sendsLength = call->body.has_value() || call->method == "POST" || call->method == "PUT" ||
                             call->method == "PATCH";
    const DWORD length = static_cast<DWORD>(std::min<size_t>(ctx->body.size(), MAXDWORD));
    void* data = ctx->body.empty() ? WINHTTP_NO_REQUEST_DATA : ctx->body.data();
    if (sendsLength && length == 0) {
      if (!::WinHttpAddRequestHeaders(ctx->request, L"Content-Length: 0\r\n", static_cast<DWORD>(-1L),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        FailWithCode(call, ::GetLastError());
        return;
      }
    }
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
      std::wstring user = Wide(route.proxy.user);
      std::wstring password = Wide(route.proxy.password);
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
    if (IsFollowedRedirect(static_cast<int>(status), location)) {
      Redirect(call, static_cast<int>(status), Trim(*location));
      return;
    }
    call->finalHeaders = true;
    call->status = status;
    const auto& only = call->exchange.bodyOnlyForStatus;
    if (only && static_cast<int>(status) != *only) {
      // Complete without the body, which is never read.
      Finish(call, Outcome{.status = static_cast<int>(status), .body = {}, .error = {}});
      return;
    }
    const std::string coding = Lower(Trim(QueryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING).value_or("")));
    call->gzip = coding == "gzip" || coding == "x-gzip";
    ReadMore(call);
  }

  // Sends the request again to where the answer points, within the same
  // attempt. The caller's credentials stay behind when that is another
  // origin.
  void Redirect(Call* call, int status, const std::string& location) {
    if (call->redirects >= kMaxRedirects) {
      Finish(call, FailureOf(*call, MaxRedirectsText()));
      return;
    }
    ++call->redirects;
    const std::string next = ResolveLocation(call->url, location);
    if (!SameOrigin(call->url, next)) DropCredentialHeaders(call->headers);
    ApplyRedirectMethod(status, call->method, call->body);
    call->url = next;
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
    Finish(call, Outcome{.status = static_cast<int>(call->status), .body = std::move(body), .error = {}});
  }

  void FailWithCode(Call* call, DWORD code) { Finish(call, FailureOf(*call, ErrorText(code, *call))); }

  // Gives up the request under way; WinHTTP frees its context later.
  static void CloseRequest(Call* call) {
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

  // Ends the attempt under way: either the exchange is over (success, or no
  // attempt left) or the next attempt waits for the pause to end.
  void Finish(Call* raw, Outcome outcome) {
    CloseRequest(raw);
    auto it = active_.find(raw);
    if (it == active_.end()) return;
    std::unique_ptr<Call> call = std::move(it->second);
    active_.erase(it);
    if (!ShouldRetry(outcome, call->retry, call->attemptsMade)) {
      Deliver(*call, std::move(outcome));
      return;
    }
    paused_.emplace(Clock::now() + call->retry.pause, std::move(call));
  }

  // A callback that throws must not end the transfer thread; there is no one
  // left to hand the failure to, so it is written to standard error.
  static void Deliver(Call& call, Outcome outcome) {
    if (!call.done) return;
    try {
      call.done(std::move(outcome));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HTTP transfer of %s: its completion callback failed: %s\n", call.exchange.url.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "HTTP transfer of %s: its completion callback failed\n", call.exchange.url.c_str());
    }
  }

  HINTERNET session_ = nullptr;  // set before the thread starts, never changed
  std::string startError_;

  Mutex mu_;
  CondVar wake_{mu_};
  std::deque<std::unique_ptr<Call>> incoming_ GUARDED_BY(mu_);
  std::deque<Event> events_ GUARDED_BY(mu_);

  // Only the transfer thread touches what follows.
  std::deque<std::unique_ptr<Call>> waiting_;
  std::multimap<Clock::time_point, std::unique_ptr<Call>> paused_;
  std::unordered_map<Call*, std::unique_ptr<Call>> active_;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* ctx = reinterpret_cast<RequestContext*>(context);
  Event event{ctx, status, 0};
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
  ctx->transport->Post(event);
}

}  // namespace

std::shared_ptr<Transport> SystemTransport() {
  // Never destroyed, so its thread and WinHTTP's callbacks never run into
  // freed state, whatever the order of exit.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<WinHttpTransport>());
  return *transport;
}

}  // namespace velmo::http
