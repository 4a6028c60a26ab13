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

namespace velmo::http {

// One HTTP exchange: what a single attempt sends. Redirects (at most 10,
// http and https only, the rules of http/redirect.h) are followed, without
// the credential headers once they lead to another origin; transfer
// compression is undone; proxies come from the usual environment variables,
// except for loopback addresses; TLS is verified against the system's roots.
struct Exchange {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // sent as is, with its length; none: no body
  std::vector<std::pair<std::string, std::string>> headers;  // each sent once, even with an empty value
  std::chrono::milliseconds timeout{60000};  // per attempt, reading the whole body included
  // When set, a final answer with any other status ends the attempt at its
  // headers: the outcome has that status and no body, which is never read.
  std::optional<int> bodyOnlyForStatus;
  // A stop requested here abandons the exchange: no attempt starts after it
  // (the system transport's rule; the attempt under way runs to its end).
  std::stop_token stop;
};

// How often an exchange is tried and how long to wait between attempts. An
// attempt is tried again when it fails or its answer's status is outside
// 200–299, while attempts remain.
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
  // request that cannot be built). With a status, the failure came while the
  // body was being read.
  std::string error;

  bool Completed() const { return error.empty(); }
  // Completed with a status from 200 to 299.
  bool Succeeded() const { return Completed() && status >= 200 && status <= 299; }
};

// Whether an exchange is tried again after an attempt with this outcome,
// attemptsMade attempts having been made: the rule above, shared by every
// transport.
bool ShouldRetry(const Outcome& outcome, const RetryPolicy& retry, int attemptsMade);

using Done = std::function<void(Outcome)>;

// Carries HTTP exchanges. The wizard's transport (SystemTransport) runs every
// exchange of the process on one background thread; tests replace it with
// FakeTransport. Implementations are safe to call from any thread.
class Transport {
 public:
  virtual ~Transport() = default;

  // Starts an exchange and returns at once (a transport may also finish it
  // before returning). done is called exactly once with the last attempt's
  // outcome, on a thread of the transport's choosing: it must return quickly,
  // holding no lock that the caller of Start may hold.
  virtual void Start(Exchange exchange, RetryPolicy retry, Done done) = 0;

  // Runs an exchange and waits for its outcome. Called on a thread where it
  // would wait for itself (inside a done callback of a transport with a
  // thread of its own), it fails at once with "an HTTP transfer cannot wait
  // on the transfer thread". A stop requested through the exchange's stop
  // abandons it: the wait ends at once with the error kAbandoned, and the
  // exchange's own outcome, whenever it comes, is dropped.
  [[nodiscard]] Outcome Perform(Exchange exchange, RetryPolicy retry);

  static constexpr std::string_view kAbandoned = "request abandoned";

 protected:
  // Whether the calling thread is the one that runs the done callbacks.
  virtual bool IsTransferThread() const = 0;
};

// The transport of this process, made on first use and never destroyed
// (libcurl on POSIX systems, WinHTTP on Windows). CMake builds exactly one
// file that defines it.
std::shared_ptr<Transport> SystemTransport();

}  // namespace velmo::http
