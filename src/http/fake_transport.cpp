#include "http/fake_transport.h"

#include <algorithm>

#include "common/mutex.h"
#include "http/loop_thread.h"

namespace velmo::http {

namespace {

// The pieces a whole body is read in, as a socket would hand them over.
constexpr size_t kPieceSize = 64 * 1024;

// Reads a streamed body into intake: the answer as a backend would give it.
Answer ReadStreamed(const Request& request, FakeTransport::StreamedAnswer streamed) {
  Answer answer{.status = streamed.status, .location = {}, .body = {}, .error = {}};
  if (DecideAtHeaders(request, streamed.status, std::nullopt) != AtHeaders::kReadBody) return answer;
  BodyIntake intake(request);
  if (streamed.declaredLength && !intake.Declare(*streamed.declaredLength)) return intake.Refusal(std::move(answer));
  while (streamed.nextPiece) {
    std::optional<std::string> piece = streamed.nextPiece();
    if (!piece) break;
    if (!intake.Take(*piece)) return intake.Refusal(std::move(answer));
  }
  if (!streamed.error.empty()) {
    answer.error = std::move(streamed.error);
    return answer;
  }
  answer.body = intake.TakeBody();
  return answer;
}

}  // namespace

// Answers each request on its loop thread, before Send returns.
class FakeBackend final : public Backend {
 public:
  void Send(Request request, std::function<void(Answer)> answered) override EXCLUDES(mu_) {
    FakeTransport::Handler handler;
    FakeTransport::StreamHandler streamed;
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
      if (auto it = handlers_.find({request.method, request.url}); it != handlers_.end()) handler = it->second;
      if (auto it = streamed_.find({request.method, request.url}); it != streamed_.end()) streamed = it->second;
    }
    if (streamed) {
      answered(ReadStreamed(request, streamed(request)));
      return;
    }
    Answer answer = handler ? handler(request) : Answer{.status = 404, .location = {}, .body = "no route", .error = {}};
    // As a real backend does, ends the request at the headers where it would,
    // and reads the body of the rest in pieces (a broken one, up to where it
    // broke off).
    switch (DecideAtHeaders(request, answer.status, answer.location)) {
      case AtHeaders::kFollow:
        answer.body.clear();
        if (!answer.error.empty()) answer.location.reset();
        break;
      case AtHeaders::kSkipBody:
        answer.body.clear();
        answer.location.reset();
        break;
      case AtHeaders::kReadBody: {
        if (answer.status == 0) {
          answer.location.reset();
          answer.body.clear();
          break;
        }
        auto body = std::make_shared<std::string>(std::move(answer.body));
        auto at = std::make_shared<size_t>(0);
        answer = ReadStreamed(request, FakeTransport::StreamedAnswer{
                                           .status = answer.status,
                                           .declaredLength = std::nullopt,
                                           .nextPiece = [body, at]() -> std::optional<std::string> {
                                             if (*at >= body->size()) return std::nullopt;
                                             std::string piece = body->substr(*at, kPieceSize);
                                             *at += piece.size();
                                             return piece;
                                           },
                                           .error = std::move(answer.error)});
        break;
      }
    }
    answered(std::move(answer));
  }

  void Post(Task task) override { loop_.Post(std::move(task)); }
  void PostAt(Clock::time_point at, Task task) override { loop_.PostAt(at, std::move(task)); }

  void On(const std::string& method, const std::string& url, FakeTransport::Handler handler) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    streamed_.erase({method, url});
    handlers_[{method, url}] = std::move(handler);
  }

  void OnStreamed(const std::string& method, const std::string& url, FakeTransport::StreamHandler handler)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    handlers_.erase({method, url});
    streamed_[{method, url}] = std::move(handler);
  }

  std::vector<Request> Requests() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, FakeTransport::Handler> handlers_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, FakeTransport::StreamHandler> streamed_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  // Last, so that it ends (and drops its tasks) before the rest goes.
  LoopThread loop_;
};

FakeTransport::FakeTransport() : FakeTransport(std::make_shared<FakeBackend>()) {}

FakeTransport::FakeTransport(const std::shared_ptr<FakeBackend>& backend) : Transport(backend), fake_(backend) {}

void FakeTransport::On(const std::string& method, const std::string& url, Handler handler) {
  fake_->On(method, url, std::move(handler));
}

void FakeTransport::OnStreamed(const std::string& method, const std::string& url, StreamHandler handler) {
  fake_->OnStreamed(method, url, std::move(handler));
}

void FakeTransport::Reply(const std::string& method, const std::string& url, int status, std::string body) {
  On(method, url, [status, body = std::move(body)](const Request&) {
    return Answer{.status = status, .location = {}, .body = body, .error = {}};
  });
}

void FakeTransport::ReplyInTurn(const std::string& method, const std::string& url, std::vector<Answer> turns) {
  // Handlers run on the fake's one thread, one at a time.
  auto next = std::make_shared<size_t>(0);
  On(method, url, [turns = std::move(turns), next](const Request&) {
    const size_t n = std::min(*next, turns.size() - 1);
    ++*next;
    return turns[n];
  });
}

void FakeTransport::Redirect(const std::string& method, const std::string& url, int status, std::string location) {
  On(method, url, [status, location = std::move(location)](const Request&) {
    return Answer{.status = status, .location = location, .body = {}, .error = {}};
  });
}

std::vector<Request> FakeTransport::Requests() const { return fake_->Requests(); }

std::vector<Request> FakeTransport::RequestsTo(const std::string& url) const {
  std::vector<Request> out;
  for (auto& r : fake_->Requests()) {
    if (r.url == url) out.push_back(std::move(r));
  }
  return out;
}

bool FakeTransport::WaitUntilIdle(std::chrono::milliseconds timeout) {
  return WaitUntilNoExchange(std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmo::http
