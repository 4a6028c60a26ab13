#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "http/transport.h"

namespace velmo::http {

// A transport for tests: answers exchanges from handlers the test sets, on
// the calling thread before Start returns, and records every attempt. Pauses
// between attempts are real sleeps of the policy's pause, so tests shrink it.
// Exchanges nobody answers get 404 with the body "no route". Safe to use from
// any thread; handlers run without the fake's lock held.
class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Outcome(const Exchange& exchange)>;

  // Answers every attempt of method on url (exact match) through handler.
  void On(const std::string& method, const std::string& url, Handler handler) EXCLUDES(mu_);
  // Answers method on url with a fixed status and body.
  void Reply(const std::string& method, const std::string& url, int status, std::string body) EXCLUDES(mu_);
  // Answers method on url with each outcome in turn, then the last one again.
  void ReplyInTurn(const std::string& method, const std::string& url, std::vector<Outcome> turns) EXCLUDES(mu_);

  // Every attempt so far, in order; or those to one URL.
  std::vector<Exchange> Exchanges() const EXCLUDES(mu_);
  std::vector<Exchange> ExchangesTo(const std::string& url) const EXCLUDES(mu_);

  void Start(Exchange exchange, RetryPolicy retry, Done done) override EXCLUDES(mu_);

 protected:
  bool IsTransferThread() const override { return false; }

 private:
  Outcome Attempt(const Exchange& exchange) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_ GUARDED_BY(mu_);
  std::vector<Exchange> exchanges_ GUARDED_BY(mu_);
};

}  // namespace velmo::http
