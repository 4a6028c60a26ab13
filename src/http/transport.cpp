#include "http/transport.h"

#include <future>

namespace velmo::http {

bool ShouldRetry(const Outcome& outcome, const RetryPolicy& retry, int attemptsMade) {
  return !outcome.Succeeded() && attemptsMade < retry.attempts;
}

Outcome Transport::Perform(Exchange exchange, RetryPolicy retry) {
  if (IsTransferThread()) return Outcome{.status = 0, .body = {}, .error = "an HTTP transfer cannot wait on the transfer thread"};
  // Shared with the callback, so the promise outlives set_value on the other thread.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  Start(std::move(exchange), retry, [promise](Outcome result) { promise->set_value(std::move(result)); });
  return outcome.get();
}

}  // namespace velmo::http
