#include "http/transport.h"

#include <memory>
#include <optional>

#include "common/mutex.h"

namespace velmo::http {

bool ShouldRetry(const Outcome& outcome, const RetryPolicy& retry, int attemptsMade) {
  return !outcome.Succeeded() && attemptsMade < retry.attempts;
}

Outcome Transport::Perform(Exchange exchange, RetryPolicy retry) {
  if (IsTransferThread()) return Outcome{.status = 0, .body = {}, .error = "an HTTP transfer cannot wait on the transfer thread"};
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
  return Outcome{.status = 0, .body = {}, .error = std::string(kAbandoned)};
}

}  // namespace velmo::http
