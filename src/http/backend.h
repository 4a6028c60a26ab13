#pragma once

// What a transport's backend does for the attempt loop of http::Transport:
// send one request and say what came back. Attempts, the pauses between
// them, a stop, redirects (which request comes next and with which headers)
// and the checks of a request's headers are the loop's; a backend knows
// nothing of them. Only the http folder and tests use this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::http {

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
  bool direct = false;  // a platform on this machine: no proxy, whatever the environment says
};

// What became of one request.
struct Answer {
  // The status of the answer's headers; 0 when they never arrived.
  int status = 0;
  // Set when the answer is a redirect to follow (IsFollowedRedirect): its
  // Location as sent, the body not read.
  std::optional<std::string> location;
  // The whole body (transfer compression undone) when the request completed.
  std::string body;
  // Empty when the request completed; otherwise the backend's own text of
  // what went wrong. With a status, it failed while the body was read.
  std::string error;
};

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

  // Whether the calling thread is the loop thread.
  virtual bool OnLoopThread() const = 0;
};

// The backend of this system, made once (libcurl on POSIX systems, WinHTTP on
// Windows); CMake builds exactly one file that defines it.
std::shared_ptr<Backend> MakeSystemBackend();

}  // namespace velmo::http
