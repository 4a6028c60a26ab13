#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velmo {
class InFlight;
}

namespace velmo::http {

class Backend;

// Where an exchange's body goes instead of Outcome::body: the final answer's
// body (transfer compression undone) in pieces as it arrives, on the
// transport's thread, so that a body of any size costs no more memory than a
// piece. A sink may be called after the exchange's caller stopped waiting (a
// stop abandons the wait, not the attempt): it must refuse what it no longer
// wants.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An attempt starts: what an earlier attempt delivered is void. A failure
  // ends the exchange with its message, without another attempt.
  [[nodiscard]] virtual Status Begin() = 0;
  // The next piece of the body. A failure refuses the rest: the attempt ends
  // with its message, and the exchange is not tried again.
  [[nodiscard]] virtual Status Take(std::string_view piece) = 0;
};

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
  // When set, the body goes there piece by piece, and Outcome::body stays
  // empty.
  std::shared_ptr<BodySink> sink;
  // When set, an answer whose body is longer (after transfer compression is
  // undone) is refused: at its Content-Length when that says more, else as
  // soon as more has arrived. The outcome then has tooLarge set and the
  // error TooLargeText(limit), and the exchange is not tried again.
  std::optional<uint64_t> maxBodyBytes;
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
  // The answer's body was refused for passing Exchange::maxBodyBytes.
  bool tooLarge = false;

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

// The error of an answer refused for passing limit bytes: "reply too large:
// more than <limit> bytes".
std::string TooLargeText(uint64_t limit);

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

// A second transport of the process, over a system backend of its own, for
// posts that nobody waits for (step reports): however many of them a slow
// platform keeps waiting, they take none of SystemTransport's places, so a
// catalog fetch, a download, an API step or a write-back never queues behind
// them. Made on first use and never destroyed.
std::shared_ptr<Transport> BackgroundTransport();

}  // namespace velmo::http
