#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velmo::http {

// One HTTP exchange: what a single attempt sends.
struct Exchange {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // sent as is, with its length; none: no body
  std::vector<std::pair<std::string, std::string>> headers;  // each sent once, even with an empty value
  std::chrono::milliseconds timeout{60000};  // per attempt, reading the whole body included
};

// How often an exchange is tried and how long to wait between attempts.
struct RetryPolicy {
  int attempts = 3;
  std::chrono::milliseconds pause{2000};
};

// The outcome of a transfer: the body of the first attempt that got a status
// from 200 to 299, or the last attempt's error. Error texts:
//  - a request that cannot be built, or a transport failure: the transport's
//    own text (for example curl's "Failed to connect to … port …");
//  - a failure after the final response's headers arrived: "read response: "
//    and the transport's text;
//  - any other status: "HTTP <status>: <the whole body>".
using TransferDone = std::function<void(Result<std::string>)>;

// Starts a transfer and returns at once. All transfers of the process run on
// one background thread (started on first use, living until the process
// ends) that drives every connection at once, so a burst of thousands of
// transfers costs no thread each. Pauses between attempts are timers on that
// thread, not sleeps. done is called exactly once, on that thread: it must
// return quickly and must not call Perform (that would wait for itself).
// Safe to call from any thread.
void StartTransfer(Exchange exchange, RetryPolicy retry, TransferDone done);

// Runs a transfer on the background thread and waits for its outcome.
// Called on the background thread itself it fails at once instead of waiting
// for itself. Safe to call from any other thread.
[[nodiscard]] Result<std::string> PerformTransfer(Exchange exchange, RetryPolicy retry);

}  // namespace velmo::http
