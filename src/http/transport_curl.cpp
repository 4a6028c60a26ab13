// Transfers over libcurl's multi interface: one background thread drives every
// connection of the process, so a burst of step reports needs no thread per
// report, and a pause between attempts is a timer, not a sleeping thread.

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/curl_headers.h"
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
constexpr long kMaxRedirects = 10;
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

// One transfer and the attempt under way.
struct Call {
  Exchange exchange;
  RetryPolicy retry;
  TransferDone done;
  int attemptsMade = 0;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  bool finalHeaders = false;  // the headers of the answer that is not followed further have arrived
  bool hasLocation = false;   // the answer being received names a place to go to
  bool resolving = false;     // counted in Engine::resolving_
  char errorText[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  static_cast<Call*>(userdata)->body.append(data, size * n);
  return size * n;
}

// Tells a failure while reading the body (after the headers of the answer we
// keep) from a failure to get an answer at all.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* call = static_cast<Call*>(userdata);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    call->finalHeaders = false;
    call->hasLocation = false;
  } else if (StartsWithIgnoringCase(line, "location:")) {
    // libcurl follows a Location with a value only.
    call->hasLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool informational = status >= 100 && status < 200;
    const bool followed = status >= 300 && status < 400 && call->hasLocation;
    call->finalHeaders = !informational && !followed;
  }
  return size * n;
}

class Engine {
 public:
  // The engine lives until the process ends: it is never destroyed, so its
  // thread never runs into freed state, whatever the order of exit.
  static Engine& Shared() {
    static Engine* engine = new Engine();
    return *engine;
  }

  void Submit(std::unique_ptr<Call> call) {
    if (multi_ == nullptr) {
      Deliver(*call, Fail("cannot start the HTTP transport"));
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(call));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    userAgent_ = UserAgent();
    if (multi_ != nullptr) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    onTransferThread = true;
    for (;;) {
      {
        std::lock_guard lock(mu_);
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
    ++call->attemptsMade;
    call->body.clear();
    call->finalHeaders = false;
    call->hasLocation = false;
    call->errorText[0] = '\0';

    // A request that cannot be built fails this attempt like any other failure.
    for (const auto& [name, value] : call->exchange.headers) {
      if (!IsValidHeaderValue(value)) {
        EndAttempt(std::move(call), Fail(fmt::format("invalid value for header \"{}\"", name)));
        return;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      EndAttempt(std::move(call), Fail("cannot start an HTTP transfer"));
      return;
    }
    call->easy = easy;
    Configure(*call);
    call->resolving = true;
    ++resolving_;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Release(*call);
      EndAttempt(std::move(call), Fail("cannot start an HTTP transfer"));
      return;
    }
    Call* raw = call.get();
    active_.emplace(raw, std::move(call));
  }

  void Configure(Call& call) {
    CURL* easy = call.easy;
    const Exchange& ex = call.exchange;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &call);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
    if (IsLoopbackUrl(ex.url)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    // The lookup is over once a socket is made or a kept connection is taken.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Engine::OnSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &call);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &call);

    if (ex.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex.body->data());
      if (ex.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    } else if (ex.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (ex.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
        // An explicit empty body, so the server need not wait for one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const std::string& line : CurlHeaderLines(ex.headers)) list = curl_slist_append(list, line.c_str());
    call.headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }

  static int OnSocket(void* clientp, curl_socket_t, curlsocktype) {
    Shared().EndResolving(*static_cast<Call*>(clientp));
    return CURL_SOCKOPT_OK;
  }

  static int OnPrereq(void* clientp, char*, char*, int, int) {
    Shared().EndResolving(*static_cast<Call*>(clientp));
    return CURL_PREREQFUNC_OK;
  }

  void EndResolving(Call& call) {
    if (!call.resolving) return;
    call.resolving = false;
    --resolving_;
  }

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

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Result<std::string> outcome;
    if (code != CURLE_OK) {
      std::string text = call->errorText[0] != '\0' ? call->errorText : curl_easy_strerror(code);
      outcome = call->finalHeaders ? Fail("read response: " + text) : Fail(std::move(text));
    } else if (status >= 200 && status <= 299) {
      outcome = std::move(call->body);
    } else {
      outcome = Fail(fmt::format("HTTP {}: {}", status, call->body));
    }
    Release(*call);
    EndAttempt(std::move(call), std::move(outcome));
  }

  // Either the transfer is over (success, or no attempt left) or the next
  // attempt waits for the pause to end.
  void EndAttempt(std::unique_ptr<Call> call, Result<std::string> outcome) {
    if (outcome || call->attemptsMade >= std::max(1, call->retry.attempts)) {
      Deliver(*call, std::move(outcome));
      return;
    }
    const auto resume = Clock::now() + call->retry.pause;
    paused_.emplace(resume, std::move(call));
  }

  static void Deliver(Call& call, Result<std::string> outcome) {
    if (!call.done) return;
    try {
      call.done(std::move(outcome));
    } catch (...) {
      // A callback that throws must not end the transfer thread.
    }
  }

  CURLM* multi_ = nullptr;  // set before the thread starts, never changed
  std::string userAgent_;

  std::mutex mu_;
  std::deque<std::unique_ptr<Call>> incoming_;  // guarded by mu_

  // Only the transfer thread touches what follows.
  std::deque<std::unique_ptr<Call>> waiting_;
  std::multimap<Clock::time_point, std::unique_ptr<Call>> paused_;
  std::unordered_map<Call*, std::unique_ptr<Call>> active_;
  size_t resolving_ = 0;
};

}  // namespace

void StartTransfer(Exchange exchange, RetryPolicy retry, TransferDone done) {
  auto call = std::make_unique<Call>();
  call->exchange = std::move(exchange);
  call->retry = retry;
  call->done = std::move(done);
  Engine::Shared().Submit(std::move(call));
}

Result<std::string> PerformTransfer(Exchange exchange, RetryPolicy retry) {
  if (onTransferThread) return Fail("an HTTP transfer cannot wait on the transfer thread");
  // Shared with the callback, so the promise outlives set_value on the other thread.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto outcome = promise->get_future();
  StartTransfer(std::move(exchange), retry,
                [promise](Result<std::string> result) { promise->set_value(std::move(result)); });
  return outcome.get();
}

}  // namespace velmo::http
