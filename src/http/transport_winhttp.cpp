// The system backend of the Windows build: WinHTTP in asynchronous mode, the
// counterpart of the libcurl backend. One loop thread owns every request: it
// opens them, keeps each one's deadline and runs the attempt loop's tasks.
// WinHTTP's callbacks, which come on WinHTTP's own threads, only post events
// to it. So a burst of step reports costs no thread each, and requests start
// in the order they were sent.
//
// Where WinHTTP's own behaviour differs from the libcurl build's, it is turned
// off and done here or in the attempt loop: redirects (the loop follows
// them), the time limit (WinHTTP's time-outs do not cut off a server that
// delays its headers), proxies from the environment, gzip (not every WinHTTP
// inflates: http/gzip.h) and error texts (the system has none for WinHTTP's
// codes: http/winhttp_errors.h).
//
// The one file outside src/platform that includes <windows.h>: WinHTTP is an
// operating-system interface through and through, and this is its only user.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/letter_case.h"
#include "common/trim.h"
#include "common/utf16.h"
#include "http/backend.h"
#include "http/gzip.h"
#include "http/http_url.h"
#include "http/loop_thread.h"
#include "http/proxy_env.h"
#include "http/winhttp_errors.h"

namespace velmo::http {

// The error table names the codes by value, without the system's headers.
static_assert(winhttp::kNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(winhttp::kOutOfHandles == ERROR_WINHTTP_OUT_OF_HANDLES);
static_assert(winhttp::kTimeout == ERROR_WINHTTP_TIMEOUT);
static_assert(winhttp::kInvalidUrl == ERROR_WINHTTP_INVALID_URL);
static_assert(winhttp::kUnrecognizedScheme == ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
static_assert(winhttp::kNameNotResolved == ERROR_WINHTTP_NAME_NOT_RESOLVED);
static_assert(winhttp::kCannotConnect == ERROR_WINHTTP_CANNOT_CONNECT);
static_assert(winhttp::kConnectionError == ERROR_WINHTTP_CONNECTION_ERROR);
static_assert(winhttp::kSecureCertDateInvalid == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
static_assert(winhttp::kSecureCertCnInvalid == ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
static_assert(winhttp::kClientAuthCertNeeded == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED);
static_assert(winhttp::kSecureInvalidCa == ERROR_WINHTTP_SECURE_INVALID_CA);
static_assert(winhttp::kSecureCertRevFailed == ERROR_WINHTTP_SECURE_CERT_REV_FAILED);
static_assert(winhttp::kInvalidServerResponse == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
static_assert(winhttp::kSecureChannelError == ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
static_assert(winhttp::kBadAutoProxyScript == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
static_assert(winhttp::kUnableToDownloadScript == ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
static_assert(winhttp::kSecureInvalidCert == ERROR_WINHTTP_SECURE_INVALID_CERT);
static_assert(winhttp::kSecureCertRevoked == ERROR_WINHTTP_SECURE_CERT_REVOKED);
static_assert(winhttp::kSecureFailure == ERROR_WINHTTP_SECURE_FAILURE);
static_assert(winhttp::kAutoProxyServiceError == ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR);
static_assert(winhttp::kAutodetectionFailed == ERROR_WINHTTP_AUTODETECTION_FAILED);
static_assert(winhttp::kWsaConnAborted == WSAECONNABORTED);
static_assert(winhttp::kWsaConnReset == WSAECONNRESET);
static_assert(winhttp::kWsaTimedOut == WSAETIMEDOUT);
static_assert(winhttp::kWsaConnRefused == WSAECONNREFUSED);
static_assert(winhttp::kFlagCertRevFailed == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
static_assert(winhttp::kFlagInvalidCert == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
static_assert(winhttp::kFlagCertRevoked == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
static_assert(winhttp::kFlagInvalidCa == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
static_assert(winhttp::kFlagCertCnInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
static_assert(winhttp::kFlagCertDateInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
static_assert(winhttp::kFlagCertWrongUsage == WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE);

namespace {

// Requests open at once; the rest wait in line.
constexpr size_t kMaxOpen = 256;
constexpr DWORD kReadSize = 64 * 1024;
constexpr wchar_t kUserAgent[] = L"velmo-setup (WinHTTP)";

// One environment variable, read as the system holds it (UTF-16), in UTF-8.
std::optional<std::string> EnvironmentValue(const std::string& name) {
  const std::wstring wideName = ToWide(name);
  const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile
  value.resize(length);
  return ToUtf8(value);
}

struct Call;
class WinHttpBackend;

// What WinHTTP may still touch after a request is given up: the context
// value, the body being sent and the buffer being read into. Freed when the
// request handle reports that it is closing, the last callback it makes.
struct RequestContext {
  WinHttpBackend* backend = nullptr;  // where its events go
  Call* call = nullptr;               // null once the call has moved on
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

// One request: waiting in line or open.
struct Call {
  uint64_t id = 0;
  Request request;
  std::function<void(Answer)> answered;
  Clock::time_point started;
  RequestContext* ctx = nullptr;
  FailedRequest failure;  // what an error text may say; filled as the request goes
  DWORD status = 0;
  BodyIntake intake;                  // where the body goes, within the ceiling
  std::unique_ptr<Inflater> inflater;  // for a gzip body, inflated as it arrives
  uint64_t received = 0;              // bytes read off the wire
  std::optional<uint64_t> declared;   // the answer's Content-Length, of the bytes on the wire
};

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
  return ToUtf8(value);
}

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

class WinHttpBackend final : public Backend {
 public:
  // Lives until the process ends (the system transport is never destroyed),
  // so neither its thread nor WinHTTP's callbacks run into freed state.
  WinHttpBackend() {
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
    DWORD connections = kMaxOpen;
    ::WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof connections);
  }

  void Send(Request request, std::function<void(Answer)> answered) override {
    if (session_ == nullptr) {
      answered(Answer{.status = 0, .location = {}, .body = {}, .error = "cannot start the HTTP transport: " + startError_});
      return;
    }
    auto owned = std::make_unique<Call>();
    Call* call = owned.get();
    call->id = ++lastId_;
    call->request = std::move(request);
    call->intake = BodyIntake(call->request);
    call->answered = std::move(answered);
    calls_.emplace(call->id, std::move(owned));
    // WinHTTP's own limits never end a request before its deadline does.
    loop_.PostAt(call->request.deadline, [this, id = call->id] { TimeOut(id); });
    if (open_ < kMaxOpen) {
      Open(call);
    } else {
      waiting_.push_back(call->id);
    }
  }

  void Post(Task task) override { loop_.Post(std::move(task)); }
  void PostAt(Clock::time_point at, Task task) override { loop_.PostAt(at, std::move(task)); }

  // Called by WinHTTP's callback, on any thread.
  void PostEvent(Event event) {
    loop_.Post([this, event] { Handle(event); });
  }

 private:
  // Opens and sends the request.
  void Open(Call* call) {
    ++open_;
    call->started = Clock::now();
    const Request& request = call->request;
    auto url = ParseHttpUrl(request.url);
    if (!url) {
      Finish(call, FailureOf(*call, url.error().message));
      return;
    }
    if (!IsSupportedScheme(url->scheme)) {
      Finish(call, FailureOf(*call, UnsupportedSchemeText(url->scheme)));
      return;
    }
    // A platform on this machine is always reached directly; everything else
    // as the environment says, and failing that as the system's settings say.
    ProxyRoute route{.kind = ProxyRoute::Kind::kDirect, .proxy = {}};
    if (!request.direct) {
      auto chosen = ProxyFromEnvironment(url->scheme, url->host, &EnvironmentValue);
      if (!chosen) {
        Finish(call, FailureOf(*call, chosen.error().message));
        return;
      }
      route = *chosen;
    }
    FailedRequest& failure = call->failure;
    failure.host = url->host;
    failure.viaProxy = route.kind == ProxyRoute::Kind::kProxy;
    failure.peerHost = failure.viaProxy ? route.proxy.host : url->host;
    failure.peerPort = failure.viaProxy ? route.proxy.port : url->port;

    auto* ctx = new RequestContext();
    ctx->backend = this;
    ctx->call = call;
    ctx->buffer.resize(kReadSize);
    if (request.body) ctx->body = *request.body;
    call->ctx = ctx;

    const bool https = url->scheme == "https";
    ctx->connect = ::WinHttpConnect(session_, ToWide(url->host).c_str(), static_cast<INTERNET_PORT>(url->port), 0);
    if (ctx->connect == nullptr) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    // The target goes out as given, already escaped, as libcurl sends it.
    const DWORD flags = (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    ctx->request = ::WinHttpOpenRequest(ctx->connect, ToWide(request.method).c_str(), ToWide(url->target).c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now()).count();
    const int limit = static_cast<int>(std::clamp<int64_t>(left + 1000, 1000, INT_MAX));
    ::WinHttpSetTimeouts(ctx->request, limit, limit, limit, limit);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += ToWide(name + ": " + value + "\r\n");
    headers += L"Accept-Encoding: gzip\r\n";
    if (!::WinHttpAddRequestHeaders(ctx->request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      FailWithCode(call, ::GetLastError());
      return;
    }
    // A POST, PUT or PATCH without a body still says so, as libcurl's does.
    const bool sendsLength = request.body.has_value() || request.method == "POST" || request.method == "PUT" ||
                             request.method == "PATCH";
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
    std::wstring name = named ? ToWide(fmt::format("{}:{}", route.proxy.host, route.proxy.port)) : std::wstring();
    std::wstring bypass;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    info.lpszProxy = named ? name.data() : nullptr;
    info.lpszProxyBypass = named ? bypass.data() : nullptr;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info)) return false;
    if (named && !route.proxy.user.empty()) {
      std::wstring user = ToWide(route.proxy.user);
      std::wstring password = ToWide(route.proxy.password);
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
        call->failure.secureFailure = event.value;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!::WinHttpReceiveResponse(ctx->request, nullptr)) FailWithCode(call, ::GetLastError());
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        OnHeaders(call);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        OnAvailable(call, event.value);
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
    call->status = status;
    std::optional<std::string> location = QueryHeader(request, WINHTTP_QUERY_LOCATION);
    switch (DecideAtHeaders(call->request, static_cast<int>(status), location)) {
      case AtHeaders::kFollow:
        Finish(call, Answer{.status = static_cast<int>(status),
                            .location = std::string(TrimSpace(*location)),
                            .body = {},
                            .error = {}});
        return;
      case AtHeaders::kSkipBody:
        Finish(call, Answer{.status = static_cast<int>(status), .location = {}, .body = {}, .error = {}});
        return;
      case AtHeaders::kReadBody:
        break;
    }
    call->failure.headersIn = true;
    // A body declared too large is refused before any of it is read.
    if (auto declared = QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      auto length = ParseContentLength(*declared);
      if (length && !call->intake.Declare(*length)) {
        Finish(call, call->intake.Refusal(Answer{.status = static_cast<int>(status), .location = {}, .body = {}, .error = {}}));
        return;
      }
      call->declared = length;
    }
    const std::string coding =
        Lower(TrimSpace(QueryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING).value_or("")));
    if (coding == "gzip" || coding == "x-gzip") call->inflater = std::make_unique<Inflater>();
    ReadMore(call);
  }

  // Asks what has arrived and reads only that, so that each piece goes on as
  // soon as it is in, whatever the read buffer's size.
  void ReadMore(Call* call) {
    if (!::WinHttpQueryDataAvailable(call->ctx->request, nullptr)) FailWithCode(call, ::GetLastError());
  }

  void OnAvailable(Call* call, DWORD available) {
    if (available == 0) {
      OnRead(call, 0);
      return;
    }
    RequestContext* ctx = call->ctx;
    const DWORD n = std::min<DWORD>(available, kReadSize);
    if (!::WinHttpReadData(ctx->request, ctx->buffer.data(), n, nullptr)) FailWithCode(call, ::GetLastError());
  }

  // Each piece read goes on at once (inflated first for a gzip body), so a
  // body of any size costs one buffer.
  void OnRead(Call* call, DWORD n) {
    const int status = static_cast<int>(call->status);
    if (n > 0) {
      const std::string_view piece(call->ctx->buffer.data(), std::min<DWORD>(n, kReadSize));
      call->received += piece.size();
      bool taken = true;
      if (call->inflater) {
        auto fed = call->inflater->Feed(piece, [call](std::string_view out) -> Status {
          if (!call->intake.Take(out)) return Fail("refused");
          return {};
        });
        if (!fed && !call->intake.Refused()) {
          Finish(call, FailureOf(*call, fed.error().message));
          return;
        }
        taken = fed.has_value();
      } else {
        taken = call->intake.Take(piece);
      }
      if (!taken) {
        Finish(call, call->intake.Refusal(Answer{.status = status, .location = {}, .body = {}, .error = {}}));
        return;
      }
      ReadMore(call);
      return;
    }
    // A body that ends before its Content-Length broke off, as libcurl says.
    if (call->declared && call->received < *call->declared) {
      Finish(call, FailureOf(*call, fmt::format("transfer closed with {} bytes remaining to read",
                                                *call->declared - call->received)));
      return;
    }
    if (call->inflater) {
      if (auto finished = call->inflater->Finish(); !finished) {
        Finish(call, FailureOf(*call, finished.error().message));
        return;
      }
    }
    Finish(call, Answer{.status = status, .location = {}, .body = call->intake.TakeBody(), .error = {}});
  }

  // A failure of the request: with the answer's status when its headers are
  // in (the failure came while its body was being read).
  static Answer FailureOf(const Call& call, std::string text) {
    return Answer{.status = call.failure.headersIn ? static_cast<int>(call.status) : 0,
                  .location = {},
                  .body = {},
                  .error = std::move(text)};
  }

  void FailWithCode(Call* call, DWORD code) {
    FailedRequest failure = call->failure;
    failure.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call->started);
    failure.received = static_cast<size_t>(call->received);
    Finish(call, FailureOf(*call, WinHttpErrorText(code, failure)));
  }

  // The deadline of a request that may have ended long ago.
  void TimeOut(uint64_t id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    Call* call = it->second.get();
    const bool opened = call->started != Clock::time_point{};  // else it waited in line all along
    const auto elapsed = opened ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call->started)
                                : std::chrono::milliseconds(0);
    Finish(call, FailureOf(*call, TimedOutText(elapsed, static_cast<size_t>(call->received))));
  }

  // Gives up the request's handles; WinHTTP frees its context later.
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

  // Ends the request with its answer, and opens the next one waiting.
  void Finish(Call* call, Answer answer) {
    auto it = calls_.find(call->id);
    if (it == calls_.end()) return;
    const bool wasOpen = call->started != Clock::time_point{};
    CloseRequest(call);
    const auto answered = std::move(call->answered);
    calls_.erase(it);  // call is gone from here on
    if (wasOpen) --open_;
    while (open_ < kMaxOpen && !waiting_.empty()) {
      const uint64_t next = waiting_.front();
      waiting_.pop_front();
      if (auto waiting = calls_.find(next); waiting != calls_.end()) Open(waiting->second.get());
    }
    answered(std::move(answer));
  }

  HINTERNET session_ = nullptr;  // set before any request, never changed
  std::string startError_;

  // Only the loop thread touches what follows.
  std::unordered_map<uint64_t, std::unique_ptr<Call>> calls_;
  std::deque<uint64_t> waiting_;
  size_t open_ = 0;
  uint64_t lastId_ = 0;

  LoopThread loop_;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* ctx = reinterpret_cast<RequestContext*>(context);
  Event event{ctx, status, 0};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      event.value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      event.value = info != nullptr ? *static_cast<DWORD*>(info) : 0;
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
  ctx->backend->PostEvent(event);
}

}  // namespace

std::shared_ptr<Backend> MakeSystemBackend() { return std::make_shared<WinHttpBackend>(); }

}  // namespace velmo::http
