// The attempt loop, the one place where an exchange becomes attempts and an
// attempt becomes requests. It runs on the backend's loop thread: every step
// of an exchange is a task there or a callback of its request, so the state
// of an exchange needs no lock. Only a stop comes from another thread, and it
// does no more than post a task.

#include "http/transport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/in_flight.h"
#include "common/mutex.h"
#include "http/backend.h"
#include "http/http_url.h"
#include "http/redirect.h"

namespace velmo::http {
namespace {

// HTTP's token characters, of which a header name is made.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value that would break the request: control bytes other than tab.
bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Why these headers cannot be sent, or nothing.
std::optional<std::string> HeaderProblem(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return fmt::format("invalid header name {:?}", name);
    }
    if (!IsValidHeaderValue(value)) return fmt::format("invalid value for header \"{}\"", name);
  }
  return std::nullopt;
}

// Proxies are for reaching the outside world; a platform on this machine is
// always reached directly.
bool IsLoopbackUrl(std::string_view url) {
  const auto parsed = ParseHttpUrl(url);
  return parsed && IsLoopbackHost(parsed->host);
}

Outcome Failure(std::string text) { return Outcome{.status = 0, .body = {}, .error = std::move(text), .attempts = 0}; }

// One exchange on its way through its attempts.
struct Call {
  enum class Phase {
    kWaiting,  // for its first attempt
    kSending,  // a request of an attempt is under way
    kPaused,   // between two attempts
    kOver,     // done has been called
  };

  Backend* backend = nullptr;
  std::shared_ptr<InFlight> underWay;  // of the transport, counting this call until it ends
  Exchange exchange;
  RetryPolicy retry;
  Done done;
  Phase phase = Phase::kWaiting;
  int attempts = 0;

  // The attempt under way: its request (redirects change it), how many
  // redirects it followed, when it started.
  Request request;
  int redirects = 0;
  Clock::time_point started;

  // Posts a look at the stop to the loop thread. Made before the call is
  // handed to the loop, destroyed with the call.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

void StartAttempt(const std::shared_ptr<Call>& call);
void SendRequest(const std::shared_ptr<Call>& call);

// A callback that throws must not end the loop thread; there is no one left
// to hand the failure to, so it is written to standard error.
void Finish(const std::shared_ptr<Call>& call, Outcome outcome) {
  if (call->phase == Call::Phase::kOver) return;
  call->phase = Call::Phase::kOver;
  const Done done = std::move(call->done);
  if (done) {
    try {
      done(std::move(outcome));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HTTP transfer of %s: its completion callback failed: %s\n", call->exchange.url.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "HTTP transfer of %s: its completion callback failed\n", call->exchange.url.c_str());
    }
  }
  call->underWay->Done();
}

Outcome Abandoned(const Call& call) {
  Outcome outcome = Failure(std::string(Transport::kAbandoned));
  outcome.attempts = call.attempts;
  return outcome;
}

// Ends the attempt under way: the exchange is over (success, a stop, an
// outcome that is not tried again, no attempt left), or the next attempt
// waits for the pause to end.
void EndAttempt(const std::shared_ptr<Call>& call, Outcome outcome, bool mayRetry = true) {
  outcome.attempts = call->attempts;
  if (!mayRetry || call->exchange.stop.stop_requested() || !ShouldRetry(outcome, call->retry, call->attempts)) {
    Finish(call, std::move(outcome));
    return;
  }
  call->phase = Call::Phase::kPaused;
  call->backend->PostAt(Clock::now() + call->retry.pause, [call] {
    if (call->phase != Call::Phase::kPaused) return;  // a stop ended it meanwhile
    if (call->exchange.stop.stop_requested()) {
      Finish(call, Abandoned(*call));
      return;
    }
    StartAttempt(call);
  });
}

// Sends the request again to where the answer points, within the same
// attempt.
void FollowRedirect(const std::shared_ptr<Call>& call, int status, const std::string& location) {
  if (call->redirects >= kMaxRedirects) {
    EndAttempt(call, Failure(MaxRedirectsText()));
    return;
  }
  ++call->redirects;
  Request& request = call->request;
  const std::string next = ResolveLocation(request.url, location);
  if (IsRefusedDowngrade(request.url, next)) {
    EndAttempt(call, Failure(DowngradeRefusedText(next)), false);
    return;
  }
  if (!KeepsCredentials(request.url, next)) DropCredentialHeaders(request.headers);
  ApplyRedirectMethod(status, request.method, request.body);
  request.url = next;
  SendRequest(call);
}

void OnAnswer(const std::shared_ptr<Call>& call, Answer answer) {
  if (answer.location) {
    FollowRedirect(call, answer.status, *answer.location);
    return;
  }
  EndAttempt(call,
             Outcome{.status = answer.status,
                     .body = std::move(answer.body),
                     .error = std::move(answer.error),
                     .attempts = 0,
                     .tooLarge = answer.tooLarge},
             !answer.final);
}

// Sends the attempt's first request, or the one that follows a redirect.
void SendRequest(const std::shared_ptr<Call>& call) {
  const auto now = Clock::now();
  if (now >= call->request.deadline) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - call->started);
    EndAttempt(call,
               Failure(fmt::format("Operation timed out after {} milliseconds with 0 bytes received", spent.count())));
    return;
  }
  call->phase = Call::Phase::kSending;
  call->request.direct = IsLoopbackUrl(call->request.url);
  call->backend->Send(call->request, [call](Answer answer) { OnAnswer(call, std::move(answer)); });
}

void StartAttempt(const std::shared_ptr<Call>& call) {
  ++call->attempts;
  call->started = Clock::now();
  call->redirects = 0;
  const Exchange& exchange = call->exchange;
  call->request = Request{.method = exchange.method,
                          .url = exchange.url,
                          .body = exchange.body,
                          .headers = exchange.headers,
                          .deadline = call->started + exchange.timeout,
                          .bodyOnlyForStatus = exchange.bodyOnlyForStatus,
                          .sink = exchange.sink,
                          .maxBodyBytes = exchange.maxBodyBytes,
                          .direct = false};
  // The sink starts afresh: a body that broke off in an earlier attempt is
  // void. A sink that cannot start ends the exchange.
  if (exchange.sink) {
    if (auto begun = exchange.sink->Begin(); !begun) {
      EndAttempt(call, Failure(begun.error().message), false);
      return;
    }
  }
  // A request that cannot be built fails this attempt like any other failure.
  if (auto problem = HeaderProblem(call->request.headers)) {
    EndAttempt(call, Failure(std::move(*problem)));
    return;
  }
  SendRequest(call);
}

// The loop thread's look at a stop: an exchange that is not sending ends now.
void OnStop(const std::shared_ptr<Call>& call) {
  if (call->phase == Call::Phase::kWaiting || call->phase == Call::Phase::kPaused) Finish(call, Abandoned(*call));
}

}  // namespace

bool ShouldRetry(const Outcome& outcome, const RetryPolicy& retry, int attemptsMade) {
  if (outcome.Succeeded() || attemptsMade >= retry.attempts) return false;
  const int status = outcome.status;
  const bool refused = outcome.Completed() && status >= 400 && status <= 499 && status != 408 && status != 425 &&
                       status != 429;
  return !refused;
}

std::string TooLargeText(uint64_t limit) { return fmt::format("reply too large: more than {} bytes", limit); }

BodyIntake::BodyIntake(const Request& request) : sink_(request.sink), max_(request.maxBodyBytes) {}

void BodyIntake::RefuseTooLarge() {
  refusal_ = TooLargeText(*max_);
  tooLarge_ = true;
  body_.clear();
  body_.shrink_to_fit();
}

bool BodyIntake::Declare(uint64_t length) {
  if (Refused()) return false;
  if (max_ && length > *max_) {
    RefuseTooLarge();
    return false;
  }
  // A body kept whole gets its room at once instead of doubling into it;
  // only under a ceiling, so a declared length alone never costs memory.
  if (!sink_ && max_) body_.reserve(static_cast<size_t>(length));
  return true;
}

bool BodyIntake::Take(std::string_view piece) {
  if (Refused()) return false;
  if (max_ && piece.size() > *max_ - received_) {
    RefuseTooLarge();
    return false;
  }
  received_ += piece.size();
  if (!sink_) {
    body_.append(piece);
    return true;
  }
  if (auto taken = sink_->Take(piece); !taken) {
    refusal_ = taken.error().message;
    if (refusal_.empty()) refusal_ = "body refused";
    return false;
  }
  return true;
}

Answer BodyIntake::Refusal(Answer answer) const {
  answer.location.reset();
  answer.body.clear();
  answer.error = refusal_;
  answer.final = true;
  answer.tooLarge = tooLarge_;
  return answer;
}

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  const size_t begin = value.find_first_not_of(" \t");
  const size_t end = value.find_last_not_of(" \t\r\n");
  if (begin == std::string_view::npos || end < begin) return std::nullopt;
  value = value.substr(begin, end - begin + 1);
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

AtHeaders DecideAtHeaders(const Request& request, int status, const std::optional<std::string>& location) {
  if (IsFollowedRedirect(status, location)) return AtHeaders::kFollow;
  if (request.bodyOnlyForStatus && status != *request.bodyOnlyForStatus) return AtHeaders::kSkipBody;
  return AtHeaders::kReadBody;
}

Transport::Transport(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)), underWay_(std::make_shared<InFlight>()) {}

Transport::~Transport() = default;

bool Transport::WaitUntilNoExchange(std::chrono::steady_clock::time_point deadline) {
  return underWay_->WaitUntilNone(deadline);
}

void Transport::Start(Exchange exchange, RetryPolicy retry, Done done) {
  auto call = std::make_shared<Call>();
  call->backend = backend_.get();
  call->underWay = underWay_;
  underWay_->Add();
  call->exchange = std::move(exchange);
  call->retry = retry;
  call->done = std::move(done);
  const std::stop_token& stop = call->exchange.stop;
  if (stop.stop_possible() && !stop.stop_requested()) {
    // Runs on the thread that requests the stop, which may hold locks of its
    // own: it only posts.
    call->onStop.emplace(stop, [backend = backend_.get(), weak = std::weak_ptr<Call>(call)] {
      backend->Post([weak] {
        if (auto held = weak.lock()) OnStop(held);
      });
    });
  }
  backend_->Post([call] {
    if (call->phase != Call::Phase::kWaiting) return;
    if (call->exchange.stop.stop_requested()) {
      Finish(call, Abandoned(*call));
      return;
    }
    StartAttempt(call);
  });
}

Outcome Transport::Perform(Exchange exchange, RetryPolicy retry) {
  if (OnTransferThread()) return Failure("an HTTP transfer cannot wait on the transfer thread");
  // Shared with the callback, which may come long after an abandoned wait.
  struct Waiter {
    Mutex mu;
    CondVar cv{mu};
    std::optional<Outcome> outcome GUARDED_BY(mu);
    bool abandoned GUARDED_BY(mu) = false;
  };
  auto waiter = std::make_shared<Waiter>();
  const std::stop_token stop = exchange.stop;
  Start(std::move(exchange), retry, [waiter](Outcome result) {
    MutexLock lock(waiter->mu);
    waiter->outcome = std::move(result);
    waiter->cv.SignalAll();
  });
  std::stop_callback onStop(stop, [&waiter] {
    MutexLock lock(waiter->mu);
    waiter->abandoned = true;
    waiter->cv.SignalAll();
  });
  MutexLock lock(waiter->mu);
  while (!waiter->outcome && !waiter->abandoned) waiter->cv.Wait();
  if (waiter->outcome) return std::move(*waiter->outcome);
  return Failure(std::string(kAbandoned));
}

namespace {
thread_local bool transferThread = false;
}  // namespace

void MarkTransferThread() { transferThread = true; }

bool OnTransferThread() { return transferThread; }

std::shared_ptr<Transport> SystemTransport() {
  // Never destroyed, so that the backend's thread never runs into freed
  // state, whatever the order of exit.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>(MakeSystemBackend()));
  return *transport;
}

std::shared_ptr<Transport> BackgroundTransport() {
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>(MakeSystemBackend()));
  return *transport;
}

}  // namespace velmo::http
