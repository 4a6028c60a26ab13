#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/backend.h"
#include "http/transport.h"

namespace velmo::http {

class FakeBackend;

// A transport for tests: the system's attempt loop (attempts, real pauses of
// the policy's length, stops, redirects) over a backend that answers each
// request from handlers the test sets, on a thread of its own, and records
// every request. Requests nobody answers get 404 with the body "no route".
// Safe to use from any thread; handlers run on the fake's thread, without
// its lock held.
class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Answer(const Request& request)>;

  // An answer whose body the fake reads piece by piece, as a real backend
  // reads one off the wire: nextPiece gives the next piece, or none at the
  // end. It is not asked for more once the body is refused (too large, or by
  // the exchange's sink), nor at all when declaredLength (a Content-Length)
  // passes the exchange's ceiling. After the last piece, a non-empty error
  // makes the body one that broke off.
  struct StreamedAnswer {
    int status = 200;
    std::optional<uint64_t> declaredLength;
    std::function<std::optional<std::string>()> nextPiece;
    std::string error;
  };
  using StreamHandler = std::function<StreamedAnswer(const Request& request)>;

  FakeTransport();

  // Answers every request of method to url (exact match) through handler. A
  // handler may answer with a redirect (a 3xx status and a Location, see
  // Redirect), which the loop follows as it would a real one.
  void On(const std::string& method, const std::string& url, Handler handler);
  // Answers every request of method to url through handler, whose body is
  // read piece by piece. Replaces any handler of method and url, as On and
  // the others replace this one.
  void OnStreamed(const std::string& method, const std::string& url, StreamHandler handler);
  // Answers method on url with a fixed status and body.
  void Reply(const std::string& method, const std::string& url, int status, std::string body);
  // Answers method on url with each answer in turn, then the last one again.
  void ReplyInTurn(const std::string& method, const std::string& url, std::vector<Answer> turns);
  // Answers method on url with a redirect: status and the Location header.
  void Redirect(const std::string& method, const std::string& url, int status, std::string location);

  // Every request so far, in the order they were sent; or those to one URL.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& url) const;

  // Waits until every exchange started has ended: no request under way, no
  // pause before a next attempt, every done callback returned. False when
  // timeout passed first.
  bool WaitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit FakeTransport(const std::shared_ptr<FakeBackend>& backend);

  std::shared_ptr<FakeBackend> fake_;
};

}  // namespace velmo::http
