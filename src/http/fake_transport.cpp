#include "http/fake_transport.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace velmo::http {

void FakeTransport::On(const std::string& method, const std::string& url, Handler handler) {
  MutexLock lock(mu_);
  handlers_[{method, url}] = std::move(handler);
}

void FakeTransport::Reply(const std::string& method, const std::string& url, int status, std::string body) {
  On(method, url, [status, body = std::move(body)](const Exchange&) {
    return Outcome{.status = status, .body = body, .error = {}};
  });
}

void FakeTransport::ReplyInTurn(const std::string& method, const std::string& url, std::vector<Outcome> turns) {
  auto next = std::make_shared<size_t>(0);
  auto lock = std::make_shared<Mutex>();
  On(method, url, [turns = std::move(turns), next, lock](const Exchange&) {
    MutexLock held(*lock);
    const size_t n = std::min(*next, turns.size() - 1);
    ++*next;
    return turns[n];
  });
}

std::vector<Exchange> FakeTransport::Exchanges() const {
  MutexLock lock(mu_);
  return exchanges_;
}

std::vector<Exchange> FakeTransport::ExchangesTo(const std::string& url) const {
  MutexLock lock(mu_);
  std::vector<Exchange> out;
  for (const auto& e : exchanges_) {
    if (e.url == url) out.push_back(e);
  }
  return out;
}

Outcome FakeTransport::Attempt(const Exchange& exchange) {
  Handler handler;
  {
    MutexLock lock(mu_);
    exchanges_.push_back(exchange);
    if (auto it = handlers_.find({exchange.method, exchange.url}); it != handlers_.end()) handler = it->second;
  }
  Outcome outcome = handler ? handler(exchange) : Outcome{.status = 404, .body = "no route", .error = {}};
  // As a real transport does: a status whose body is not wanted leaves no body.
  if (outcome.Completed() && exchange.bodyOnlyForStatus && outcome.status != *exchange.bodyOnlyForStatus) {
    outcome.body.clear();
  }
  return outcome;
}

void FakeTransport::Start(Exchange exchange, RetryPolicy retry, Done done) {
  int attempts = 0;
  Outcome outcome;
  while (true) {
    outcome = Attempt(exchange);
    ++attempts;
    if (!ShouldRetry(outcome, retry, attempts)) break;
    std::this_thread::sleep_for(retry.pause);
  }
  if (done) done(std::move(outcome));
}

}  // namespace velmo::http
