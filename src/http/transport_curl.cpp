// The system transport over libcurl's multi interface: one background thread
// drives every connection of the process, so a burst of step reports needs no
// thread per report, and a pause between attempts is a timer, not a sleeping
// thread. Redirects are followed here, not by libcurl, so that a redirect to
// another origin does not take the caller's credentials along (libcurl sends
// custom headers to every host it follows to) and the rules match the WinHTTP
// build's. The only file of the program that includes libcurl's header.

#include <algorithm>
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

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/mutex.h"
#include "http/curl_headers.h"
#include "http/http_url.h"
#include "http/redirect.h"
#include "http/transport.h"

namespace velmo::http {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers under way at once; the rest wait in line. Keeps the number of
// sockets far below the descriptor limit.
constexpr size_t kMaxActive = 256;
// Transfers that may still be looking up their host name at once: libcurl's
// resolver takes a thread for each lookup, and the process stays well below
// 64 threads.
constexpr size_t kMaxResolving = 16;
// How long the loop sleeps when nothing at all is going on; a new transfer
// wakes it at once.
constexpr int kIdleWaitMs = 60000;

thread_local bool onTransferThread = false;

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (a != b && !(a >= 'A' && a <= 'Z' && a + ('a' - 'A') == b)) return false;
  }
  return true;
}

// A header value that would break the request: control bytes other than tab.
bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Proxies are for reaching the outside world; a platform on this machine is
// always reached directly.
bool IsLoopbackUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view h(host);
    loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]";
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

std::string UserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return fmt::format("libcurl/{}", info != nullptr ? info->version : "");
}

class CurlTransport;

// One exchange, the attempt under way and its request under way (the first,
// or one that follows a redirect).
struct Call {
  CurlTransport* transport = nullptr;
  Exchange exchange;
  RetryPolicy retry;
  Done done;
  int attemptsMade = 0;

  // The request under way; redirects change them.
  std::string url;
  std::string method;
  std::optional<std::string> requestBody;
  std::vector<std::pair<std::string, std::string>> headers;
  int redirects = 0;
  Clock::time_point started;   // of the attempt
  Clock::time_point deadline;  // of the attempt, its redirects included

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  long status = 0;            // the final answer's status, once its headers are in
  bool finalHeaders = false;  // the headers of the answer that is not followed further have arrived
  std::optional<std::string> location;  // the Location of the answer being received
  long redirectStatus = 0;    // ended at the headers of an answer to follow, with this status
  bool refused = false;       // ended at the final headers: a status whose body is not wanted
  bool resolving = false;     // counted in CurlTransport::resolving_
  std::string callbackError;  // what went wrong inside one of our callbacks
  char errorText[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* call = static_cast<Call*>(userdata);
  try {
    if (call->refused) return 0;
    call->body.append(data, size * n);
    return size * n;
  } catch (const std::exception& e) {
    // Ends the attempt with this text instead of unwinding through libcurl.
    call->callbackError = fmt::format("read response body: {}", e.what());
    return 0;
  }
}

// Tells a failure while reading the body (after the headers of the answer we
// keep) from a failure to get an answer at all, and ends an attempt whose
// final status is not the one the exchange wants a body for.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* call = static_cast<Call*>(userdata);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    call->finalHeaders = false;
    call->location.reset();
  } else if (StartsWithIgnoringCase(line, "location:")) {
    if (!call->location) {
      std::string_view value = line.substr(9);
      const size_t begin = value.find_first_not_of(" \t");
      const size_t end = value.find_last_not_of(" \t\r\n");
      call->location = begin == std::string_view::npos || end < begin ? std::string()
                                                                      : std::string(value.substr(begin, end - begin + 1));
    }
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool informational = status >= 100 && status < 200;
    if (!informational && IsFollowedRedirect(static_cast<int>(status), call->location)) {
      call->redirectStatus = status;
      return 0;  // ends this request; the transport follows the redirect
    }
    call->finalHeaders = !informational;
    if (call->finalHeaders) {
      call->status = status;
      const auto& only = call->exchange.bodyOnlyForStatus;
      if (only && status != *only) {
        call->refused = true;
        return 0;  // ends the transfer before any of the body is read
      }
    }
  }
  return size * n;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    userAgent_ = UserAgent();
    if (multi_ != nullptr) std::thread([this] { Loop(); }).detach();
  }

  void Start(Exchange exchange, RetryPolicy retry, Done done) override {
    auto call = std::make_unique<Call>();
    call->transport = this;
    call->exchange = std::move(exchange);
    call->retry = retry;
    call->done = std::move(done);
    if (multi_ == nullptr) {
      Deliver(*call, Outcome{.status = 0, .body = {}, .error = "cannot start the HTTP transport"});
      return;
    }
    bool wasEmpty = false;
    {
      MutexLock lock(mu_);
      wasEmpty = incoming_.empty();
      incoming_.push_back(std::move(call));
    }
    // The loop takes the whole queue at once, so a queue that already held
    // calls has its wake-up on the way; a burst costs one.
    if (wasEmpty) curl_multi_wakeup(multi_);
  }

 protected:
  bool IsTransferThread() const override { return onTransferThread; }

 private:
  void Loop() {
    onTransferThread = true;
    for (;;) {
      {
        MutexLock lock(mu_);
        for (auto& call : incoming_) waiting_.push_back(std::move(call));
        incoming_.clear();
      }
      const auto now = Clock::now();
      while (!paused_.empty() && paused_.begin()->first <= now) {
        waiting_.push_back(std::move(paused_.begin()->second));
        paused_.erase(paused_.begin());
      }
      while (!waiting_.empty() && HasRoom()) {
        auto call = std::move(waiting_.front());
        waiting_.pop_front();
        StartAttempt(std::move(call));
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) FinishAttempt(msg->easy_handle, msg->data.result);
      }

      // Sleep until there is network activity, a new transfer, the end of a
      // pause or one of libcurl's own timers.
      int waitMs = kIdleWaitMs;
      if (!waiting_.empty() && HasRoom()) {
        waitMs = 0;
      } else if (!paused_.empty()) {
        const auto untilNext = paused_.begin()->first - Clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(untilNext).count();
        waitMs = static_cast<int>(std::clamp<int64_t>(ms, 0, kIdleWaitMs));
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  bool HasRoom() const { return active_.size() < kMaxActive && resolving_ < kMaxResolving; }

  void StartAttempt(std::unique_ptr<Call> call) {
    // An abandoned exchange makes no further attempt.
    if (call->exchange.stop.stop_requested()) {
      Deliver(*call, Failure(std::string(kAbandoned)));
      return;
    }
    ++call->attemptsMade;
    call->url = call->exchange.url;
    call->method = call->exchange.method;
    call->requestBody = call->exchange.body;
    call->headers = call->exchange.headers;
    call->redirects = 0;
    call->started = Clock::now();
    call->deadline = call->started + call->exchange.timeout;

    // A request that cannot be built fails this attempt like any other failure.
    for (const auto& [name, value] : call->headers) {
      if (!IsValidHeaderValue(value)) {
        EndAttempt(std::move(call), Failure(fmt::format("invalid value for header \"{}\"", name)));
        return;
      }
    }
    StartRequest(std::move(call));
  }

  // Starts the attempt's first request, or the one that follows a redirect.
  void StartRequest(std::unique_ptr<Call> call) {
    call->body.clear();
    call->finalHeaders = false;
    call->location.reset();
    call->redirectStatus = 0;
    call->errorText[0] = '\0';
    call->status = 0;
    call->refused = false;
    call->callbackError.clear();

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - Clock::now());
    if (left.count() <= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call->started);
      EndAttempt(std::move(call),
                 Failure(fmt::format("Operation timed out after {} milliseconds with 0 bytes received", spent.count())));
      return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      EndAttempt(std::move(call), Failure("cannot start an HTTP transfer"));
      return;
    }
    call->easy = easy;
    Configure(*call, left);
    call->resolving = true;
    ++resolving_;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Release(*call);
      EndAttempt(std::move(call), Failure("cannot start an HTTP transfer"));
      return;
    }
    Call* raw = call.get();
    active_.emplace(raw, std::move(call));
  }

  // Sets up the request under way, with left of the attempt's time.
  void Configure(Call& call, std::chrono::milliseconds left) {
    CURL* easy = call.easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &call);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
    if (IsLoopbackUrl(call.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    // The lookup is over once a socket is made or a kept connection is taken.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlTransport::OnSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &call);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTransport::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &call);

    const std::string& method = call.method;
    if (call.requestBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.requestBody->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.requestBody->data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || method == "PUT" || method == "PATCH") {
        // An explicit empty body, so the server need not wait for one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    for (const std::string& line : CurlHeaderLines(call.headers)) list = curl_slist_append(list, line.c_str());
    call.headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }

  static int OnSocket(void* clientp, curl_socket_t, curlsocktype) {
    auto* call = static_cast<Call*>(clientp);
    call->transport->EndResolving(*call);
    return CURL_SOCKOPT_OK;
  }

  static int OnPrereq(void* clientp, char*, char*, int, int) {
    auto* call = static_cast<Call*>(clientp);
    call->transport->EndResolving(*call);
    return CURL_PREREQFUNC_OK;
  }

  void EndResolving(Call& call) {
    if (!call.resolving) return;
    call.resolving = false;
    --resolving_;
  }

  static Outcome Failure(std::string text) { return Outcome{.status = 0, .body = {}, .error = std::move(text)}; }

  void Release(Call& call) {
    EndResolving(call);
    if (call.easy != nullptr) {
      curl_multi_remove_handle(multi_, call.easy);
      curl_easy_cleanup(call.easy);
      call.easy = nullptr;
    }
    curl_slist_free_all(call.headerList);
    call.headerList = nullptr;
  }

  void FinishAttempt(CURL* easy, CURLcode code) {
    auto it = active_.end();
    char* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) {
      it = active_.find(reinterpret_cast<Call*>(priv));
    }
    if (it == active_.end()) return;
    std::unique_ptr<Call> call = std::move(it->second);
    active_.erase(it);

    if (call->redirectStatus != 0) {
      Release(*call);
      FollowRedirect(std::move(call));
      return;
    }

    Outcome outcome;
    outcome.status = call->finalHeaders ? static_cast<int>(call->status) : 0;
    if (call->refused) {
      // Ended on purpose at the final headers: complete, without a body.
    } else if (!call->callbackError.empty()) {
      outcome.error = std::move(call->callbackError);
    } else if (code != CURLE_OK) {
      outcome.error = call->errorText[0] != '\0' ? call->errorText : curl_easy_strerror(code);
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      outcome.status = static_cast<int>(status);
      outcome.body = std::move(call->body);
    }
    Release(*call);
    EndAttempt(std::move(call), std::move(outcome));
  }

  // Sends the request again to where the answer just received points, within
  // the same attempt. The caller's credentials stay behind when that is
  // another origin.
  void FollowRedirect(std::unique_ptr<Call> call) {
    if (call->redirects >= kMaxRedirects) {
      EndAttempt(std::move(call), Failure(MaxRedirectsText()));
      return;
    }
    ++call->redirects;
    const std::string next = ResolveLocation(call->url, call->location.value_or(""));
    if (!SameOrigin(call->url, next)) DropCredentialHeaders(call->headers);
    ApplyRedirectMethod(static_cast<int>(call->redirectStatus), call->method, call->requestBody);
    call->url = next;
    StartRequest(std::move(call));
  }

  // Either the exchange is over (success, or no attempt left) or the next
  // attempt waits for the pause to end.
  void EndAttempt(std::unique_ptr<Call> call, Outcome outcome) {
    if (!ShouldRetry(outcome, call->retry, call->attemptsMade) || call->exchange.stop.stop_requested()) {
      Deliver(*call, std::move(outcome));
      return;
    }
    const auto resume = Clock::now() + call->retry.pause;
    paused_.emplace(resume, std::move(call));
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

  CURLM* multi_ = nullptr;  // set before the thread starts, never changed
  std::string userAgent_;

  Mutex mu_;
  std::deque<std::unique_ptr<Call>> incoming_ GUARDED_BY(mu_);

  // Only the transfer thread touches what follows.
  std::deque<std::unique_ptr<Call>> waiting_;
  std::multimap<Clock::time_point, std::unique_ptr<Call>> paused_;
  std::unordered_map<Call*, std::unique_ptr<Call>> active_;
  size_t resolving_ = 0;
};

}  // namespace

std::shared_ptr<Transport> SystemTransport() {
  // Never destroyed, so its thread never runs into freed state, whatever the
  // order of exit.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

}  // namespace velmo::http
