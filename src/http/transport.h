#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {
class InFlight;
}

namespace velmo::http {

class Backend;

// One HTTP exchange: what a single attempt sends. Redirects are followed (at
// most 10, http and https only, the rules of http/redirect.h): one from https
// to http is refused, and the credential headers stay behind on one to
// another origin, unless it only moves the same host from http to https.
// Transfer compression is undone; proxies come from the usual environment
// variables, except for loopback addresses; TLS is verified against the
// system's roots.
struct Exchange {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // sent as is, with its length; none: no body
  // Each sent once, even with an empty value. A name that is not an HTTP
  // token, or a value with a control character other than tab, fails every
  // attempt before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{60000};  // per attempt, its redirects and reading the whole body included
  // When set, a final answer with any other status ends the attempt at its
  // headers: the outcome has that status and no body, which is never read.
  std::optional<int> bodyOnlyForStatus;
  // A stop requested here ends the exchange: no attempt starts after it, and
  // a pause between attempts ends at once. An attempt under way runs to its
  // end and its outcome is the exchange's.
  std::stop_token stop;
};

// How often an exchange is tried and how long to wait between attempts.
// ShouldRetry says which outcomes are tried again.
struct RetryPolicy {
  int attempts = 3;
  std::chrono::milliseconds pause{2000};
};

// What became of an exchange: its last attempt.
struct Outcome {
  // The final answer's status; 0 when its headers never arrived.
  int status = 0;
  // The final answer's body, whole when the exchange completed.
  std::string body;
  // Empty when the exchange completed; otherwise the transport's own text of
  // what went wrong (libcurl's "Failed to connect to …", a time-out, a
  // request that cannot be built, a refused redirect, kAbandoned). With a
  // status, the failure came while the body was being read.
  std::string error;
  // How many attempts were made: 0 when none could start.
  int attempts = 0;

  bool Completed() const { return error.empty(); }
  // Completed with a status from 200 to 299.
  bool Succeeded() const { return Completed() && status >= 200 && status <= 299; }
};

// Whether an exchange is tried again after an attempt with this outcome,
// attemptsMade attempts having been made, while attempts remain: after a
// failure to get a whole answer, and after any status outside 200–299 but
// those of 400–499 other than 408, 425 and 429. A refused key or a missing
// route does not change with a second try; a time-out, "too early" and "too
// many requests" may.
bool ShouldRetry(const Outcome& outcome, const RetryPolicy& retry, int attemptsMade);

using Done = std::function<void(Outcome)>;

// Carries HTTP exchanges: the attempt loop (attempts, the pauses between
// them, a stop, redirects and the headers they keep, the checks of a
// request's headers) over a backend that sends one request at a time. The
// wizard's transport (SystemTransport) runs every exchange of the process on
// its backend's one thread; tests use FakeTransport, the same loop over a
// backend that answers from handlers. Safe to call from any thread.
class Transport {
 public:
  explicit Transport(std::shared_ptr<Backend> backend);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts an exchange and returns at once. done is called exactly once with
  // the outcome, on the backend's thread (unless the transport is destroyed
  // first): it must return quickly, holding no lock that the caller of Start
  // may hold. A refused redirect is not tried again.
  void Start(Exchange exchange, RetryPolicy retry, Done done);

  // Runs an exchange and waits for its outcome. Called on the backend's
  // thread (inside a done callback), where it would wait for itself, it fails
  // at once with "an HTTP transfer cannot wait on the transfer thread". A stop
  // requested through the exchange's stop abandons it: the wait ends at once
  // with the error kAbandoned, and the exchange's own outcome, whenever it
  // comes, is dropped.
  [[nodiscard]] Outcome Perform(Exchange exchange, RetryPolicy retry);

  static constexpr std::string_view kAbandoned = "request abandoned";

 protected:
  // Waits until every exchange started has ended (its done callback has
  // returned) or the deadline passes; whether all have.
  bool WaitUntilNoExchange(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Backend> backend_;
  // Exchanges started and not yet ended; shared with them.
  std::shared_ptr<InFlight> underWay_;
};

// The transport of this process, made on first use over the system's backend
// and never destroyed.
std::shared_ptr<Transport> SystemTransport();

}  // namespace velmo::http
