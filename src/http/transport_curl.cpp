// The system backend over libcurl's multi interface: one background thread
// drives every connection of the process, so a burst of step reports needs no
// thread per report, and the attempt loop's pauses are timers on that thread,
// not sleeping threads. libcurl follows no redirect itself: it would send the
// caller's headers to every host it follows to, and the attempt loop keeps
// the rules of both builds in one place. The only file of the program that
// includes libcurl's header.

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/letter_case.h"
#include "common/mutex.h"
#include "http/backend.h"
#include "http/curl_headers.h"
#include "http/task_queue.h"

namespace velmo::http {
namespace {

// Requests under way at once; the rest wait in line. Keeps the number of
// sockets far below the descriptor limit.
constexpr size_t kMaxActive = 256;
// Requests that may still be looking up their host name at once: libcurl's
// resolver takes a thread for each lookup, and the process stays well below
// 64 threads.
constexpr size_t kMaxResolving = 16;
// How long the loop sleeps when nothing at all is going on; a new task wakes
// it at once.
constexpr int kIdleWaitMs = 60000;

// The backend whose loop runs on this thread, if any (the process has two).
thread_local const void* loopOf = nullptr;

std::string UserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return fmt::format("libcurl/{}", info != nullptr ? info->version : "");
}

class CurlBackend;

// One request under way.
struct Transfer {
  CurlBackend* backend = nullptr;
  Request request;
  std::function<void(Answer)> answered;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  BodyIntake intake;          // where the body goes, within the ceiling
  std::optional<uint64_t> contentLength;  // of the answer being received
  long status = 0;            // the final answer's status, once its headers are in
  bool finalHeaders = false;  // the headers of the answer that ends the request have arrived
  std::optional<std::string> location;  // the Location of the answer being received
  bool redirect = false;      // ended at the headers of a redirect to follow
  bool skipped = false;       // ended at the final headers: a status whose body is not wanted
  bool resolving = false;     // counted in CurlBackend::resolving_
  std::string callbackError;  // what went wrong inside one of our callbacks
  char errorText[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  try {
    if (transfer->skipped) return 0;
    // A refused piece ends the request: too large, or the sink wants no more.
    if (!transfer->intake.Take(std::string_view(data, size * n))) return 0;
    return size * n;
  } catch (const std::exception& e) {
    // Ends the request with this text instead of unwinding through libcurl.
    transfer->callbackError = fmt::format("read response body: {}", e.what());
    return 0;
  }
}

// Tells a failure while reading the body (after the headers of the answer we
// keep) from a failure to get an answer at all, and ends a request at the
// headers of a redirect or of a status whose body is not wanted.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    transfer->finalHeaders = false;
    transfer->location.reset();
    transfer->contentLength.reset();
  } else if (StartsWithIgnoringCase(line, "content-length:")) {
    transfer->contentLength = ParseContentLength(line.substr(15));
  } else if (StartsWithIgnoringCase(line, "location:")) {
    if (!transfer->location) {
      std::string_view value = line.substr(9);
      const size_t begin = value.find_first_not_of(" \t");
      const size_t end = value.find_last_not_of(" \t\r\n");
      transfer->location = begin == std::string_view::npos || end < begin
                               ? std::string()
                               : std::string(value.substr(begin, end - begin + 1));
    }
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;  // an interim answer; the real one follows
    transfer->status = status;
    switch (DecideAtHeaders(transfer->request, static_cast<int>(status), transfer->location)) {
      case AtHeaders::kFollow:
        transfer->redirect = true;
        return 0;  // ends this request; the attempt loop follows the redirect
      case AtHeaders::kSkipBody:
        transfer->finalHeaders = true;
        transfer->skipped = true;
        return 0;  // ends the request before any of the body is read
      case AtHeaders::kReadBody:
        transfer->finalHeaders = true;
        // A body declared too large is refused before any of it is read.
        if (transfer->contentLength && !transfer->intake.Declare(*transfer->contentLength)) return 0;
        break;
    }
  }
  return size * n;
}

class CurlBackend final : public Backend {
 public:
  CurlBackend() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    userAgent_ = UserAgent();
    if (multi_ != nullptr) std::thread([this] { Loop(); }).detach();
  }

  void Send(Request request, std::function<void(Answer)> answered) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->backend = this;
    transfer->request = std::move(request);
    transfer->intake = BodyIntake(transfer->request);
    transfer->answered = std::move(answered);
    waiting_.push_back(std::move(transfer));
  }

  void Post(Task task) override EXCLUDES(mu_) {
    if (multi_ == nullptr) return;  // no thread to run it; Start has answered already
    bool wake = false;
    {
      MutexLock lock(mu_);
      wake = tasks_.Push(std::move(task));
    }
    // A queue that already held tasks has its wake-up on the way, so a burst
    // of new exchanges costs one.
    if (wake && loopOf != this) curl_multi_wakeup(multi_);
  }

  void PostAt(Clock::time_point at, Task task) override EXCLUDES(mu_) {
    if (multi_ == nullptr) return;
    bool wake = false;
    {
      MutexLock lock(mu_);
      wake = tasks_.PushAt(at, std::move(task));
    }
    if (wake && loopOf != this) curl_multi_wakeup(multi_);
  }

  bool Started() const { return multi_ != nullptr; }

 private:
  void Loop() EXCLUDES(mu_) {
    loopOf = this;
    MarkTransferThread();
    for (;;) {
      std::vector<Task> due;
      {
        MutexLock lock(mu_);
        due = tasks_.TakeDue(Clock::now());
      }
      for (auto& task : due) task();
      due.clear();

      while (!waiting_.empty() && HasRoom()) {
        auto transfer = std::move(waiting_.front());
        waiting_.pop_front();
        StartTransfer(std::move(transfer));
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) FinishTransfer(msg->easy_handle, msg->data.result);
      }

      // Sleep until there is network activity, a task is due or one of
      // libcurl's own timers runs out.
      int waitMs = kIdleWaitMs;
      if (!waiting_.empty() && HasRoom()) {
        waitMs = 0;
      } else {
        std::optional<Clock::time_point> next;
        {
          MutexLock lock(mu_);
          next = tasks_.NextDue();
        }
        if (next) {
          // A task that waits to run at once is due at time_point::min(),
          // which no difference may be taken from.
          const Clock::time_point now = Clock::now();
          const int64_t ms =
              *next <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
          waitMs = static_cast<int>(std::clamp<int64_t>(ms, 0, kIdleWaitMs));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  bool HasRoom() const { return active_.size() < kMaxActive && resolving_ < kMaxResolving; }

  void StartTransfer(std::unique_ptr<Transfer> transfer) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->request.deadline - Clock::now());
    if (left.count() <= 0) {
      Deliver(std::move(transfer), Failure("Operation timed out after 0 milliseconds with 0 bytes received"));
      return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      Deliver(std::move(transfer), Failure("cannot start an HTTP transfer"));
      return;
    }
    transfer->easy = easy;
    Configure(*transfer, left);
    transfer->resolving = true;
    ++resolving_;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Release(*transfer);
      Deliver(std::move(transfer), Failure("cannot start an HTTP transfer"));
      return;
    }
    Transfer* raw = transfer.get();
    active_.emplace(raw, std::move(transfer));
  }

  // Sets up the request, with left of its attempt's time.
  void Configure(Transfer& transfer, std::chrono::milliseconds left) {
    CURL* easy = transfer.easy;
    const Request& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
    if (request.direct) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    // The lookup is over once a socket is made or a kept connection is taken.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlBackend::OnSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlBackend::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

    const std::string& method = request.method;
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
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
    for (const std::string& line : CurlHeaderLines(request.headers)) list = curl_slist_append(list, line.c_str());
    transfer.headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }

  static int OnSocket(void* clientp, curl_socket_t, curlsocktype) {
    auto* transfer = static_cast<Transfer*>(clientp);
    transfer->backend->EndResolving(*transfer);
    return CURL_SOCKOPT_OK;
  }

  static int OnPrereq(void* clientp, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(clientp);
    transfer->backend->EndResolving(*transfer);
    return CURL_PREREQFUNC_OK;
  }

  void EndResolving(Transfer& transfer) {
    if (!transfer.resolving) return;
    transfer.resolving = false;
    --resolving_;
  }

  static http::Answer Failure(std::string text) {
    return http::Answer{.status = 0, .location = {}, .body = {}, .error = std::move(text)};
  }

  void Release(Transfer& transfer) {
    EndResolving(transfer);
    if (transfer.easy != nullptr) {
      curl_multi_remove_handle(multi_, transfer.easy);
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    curl_slist_free_all(transfer.headerList);
    transfer.headerList = nullptr;
  }

  void FinishTransfer(CURL* easy, CURLcode code) {
    auto it = active_.end();
    char* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) {
      it = active_.find(reinterpret_cast<Transfer*>(priv));
    }
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);

    http::Answer answer;
    answer.status = transfer->finalHeaders || transfer->redirect ? static_cast<int>(transfer->status) : 0;
    if (transfer->redirect) {
      answer.location = std::move(transfer->location);
    } else if (transfer->skipped) {
      // Ended on purpose at the final headers: complete, without a body.
    } else if (transfer->intake.Refused()) {
      answer = transfer->intake.Refusal(std::move(answer));
    } else if (!transfer->callbackError.empty()) {
      answer.error = std::move(transfer->callbackError);
    } else if (code != CURLE_OK) {
      answer.error = transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      answer.status = static_cast<int>(status);
      answer.body = transfer->intake.TakeBody();
    }
    Release(*transfer);
    Deliver(std::move(transfer), std::move(answer));
  }

  static void Deliver(std::unique_ptr<Transfer> transfer, http::Answer answer) {
    const auto answered = std::move(transfer->answered);
    transfer.reset();
    answered(std::move(answer));
  }

  CURLM* multi_ = nullptr;  // set before the thread starts, never changed
  std::string userAgent_;

  Mutex mu_;
  TaskQueue tasks_ GUARDED_BY(mu_);

  // Only the loop thread touches what follows.
  std::deque<std::unique_ptr<Transfer>> waiting_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
  size_t resolving_ = 0;
};

// The backend when libcurl cannot start: every request fails at once, on the
// thread that starts it.
class BrokenBackend final : public Backend {
 public:
  void Send(Request, std::function<void(Answer)> answered) override {
    answered(Answer{.status = 0, .location = {}, .body = {}, .error = "cannot start the HTTP transport"});
  }
  void Post(Task task) override { task(); }
  void PostAt(Clock::time_point, Task task) override { task(); }
};

}  // namespace

std::shared_ptr<Backend> MakeSystemBackend() {
  auto curl = std::make_shared<CurlBackend>();
  if (curl->Started()) return curl;
  return std::make_shared<BrokenBackend>();
}

}  // namespace velmo::http
