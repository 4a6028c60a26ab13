#pragma once

// What a transport's backend does for the attempt loop of http::Transport:
// send one request and say what came back. Attempts, the pauses between
// them, a stop, redirects (which request comes next and with which headers)
// and the checks of a request's headers are the loop's; a backend knows
// nothing of them. Only the http folder and tests use this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::http {

class BodySink;

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// One request of an attempt: the attempt's first, or one that follows a
// redirect.
struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // sent as is, with its length; none: no body
  std::vector<std::pair<std::string, std::string>> headers;  // checked: each sent once, as given
  Clock::time_point deadline;  // of the whole attempt; the request fails with a time-out when it passes
  std::optional<int> bodyOnlyForStatus;  // see Exchange
  std::shared_ptr<BodySink> sink;  // see Exchange
  std::optional<uint64_t> maxBodyBytes;  // see Exchange
  bool direct = false;  // a platform on this machine: no proxy, whatever the environment says
};

// What became of one request.
struct Answer {
  // The status of the answer's headers; 0 when they never arrived.
  int status = 0;
  // Set when the answer is a redirect to follow (IsFollowedRedirect): its
  // Location as sent, the body not read.
  std::optional<std::string> location;
  // The whole body (transfer compression undone) when the request completed,
  // unless the request has a sink, which took it.
  std::string body;
  // Empty when the request completed; otherwise the backend's own text of
  // what went wrong. With a status, it failed while the body was read.
  std::string error;
  // The body was refused (too large, or by the sink): another attempt would
  // fare no better.
  bool final = false;
  // The body was refused for passing the request's maxBodyBytes.
  bool tooLarge = false;
};

// A request's body on its way in, for every backend alike: kept for the
// answer, or handed to the request's sink piece by piece, and refused past
// the request's maxBodyBytes. Lives on the loop thread with its request.
class BodyIntake {
 public:
  BodyIntake() = default;
  explicit BodyIntake(const Request& request);

  // The length the answer's headers declare (Content-Length, before any
  // transfer decoding); false, and refused, when it passes the ceiling.
  bool Declare(uint64_t length);
  // The next piece of the body (decoded); false, and refused, when it takes
  // the body past the ceiling or the sink refuses it.
  bool Take(std::string_view piece);
  bool Refused() const { return !refusal_.empty(); }
  // Bytes taken so far.
  uint64_t Received() const { return received_; }
  // answer with the refusal in it (error, final, tooLarge); its status kept.
  Answer Refusal(Answer answer) const;
  // The body taken, when there is no sink.
  std::string TakeBody() { return std::move(body_); }

 private:
  void RefuseTooLarge();

  std::shared_ptr<BodySink> sink_;
  std::optional<uint64_t> max_;
  uint64_t received_ = 0;
  std::string body_;
  std::string refusal_;
  bool tooLarge_ = false;
};

// The number a Content-Length header's value gives, when it is one.
std::optional<uint64_t> ParseContentLength(std::string_view value);

// What a backend does once an answer's headers are in (1xx ones aside).
enum class AtHeaders {
  kReadBody,  // read the body and answer with it
  kFollow,    // a redirect to follow: answer with the status and Location now
  kSkipBody,  // a status whose body is not wanted: answer with the status and no body now
};
AtHeaders DecideAtHeaders(const Request& request, int status, const std::optional<std::string>& location);

// Carries requests on a thread of its own, the loop thread, on which every
// task and every answered callback runs, one at a time. The attempt loop
// calls Send on that thread only; Post and PostAt from any thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // Sends request; answered is called exactly once, on the loop thread
  // (possibly before Send returns), unless the backend is destroyed first.
  virtual void Send(Request request, std::function<void(Answer)> answered) = 0;

  // Runs task on the loop thread as soon as it can, after the tasks posted
  // before it.
  virtual void Post(Task task) = 0;

  // Runs task on the loop thread once at has come.
  virtual void PostAt(Clock::time_point at, Task task) = 0;
};

// Marks the calling thread as the loop thread of a backend; each backend's
// loop calls it first thing.
void MarkTransferThread();
// Whether the calling thread is the loop thread of any backend of the
// process: no call may wait for an answer there, as the loop it would wait
// on, or another that answers a report, would stand still meanwhile.
bool OnTransferThread();

// The backend of this system, made once (libcurl on POSIX systems, WinHTTP on
// Windows); CMake builds exactly one file that defines it.
std::shared_ptr<Backend> MakeSystemBackend();

}  // namespace velmo::http
