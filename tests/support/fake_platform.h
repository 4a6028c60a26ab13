#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/sockets.h"

namespace velmo::testing {

// One request as the fake platform received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string target; // as sent, with the query
  std::string body;
  httplib::Headers headers;
  std::chrono::steady_clock::time_point at;

  std::string Header(const std::string& name) const;  // first value or ""
  bool HasHeader(const std::string& name) const;
};

// An in-process stand-in for the platform: a loopback HTTP server whose
// answers each test sets per method and path, and which records every request.
// Paths without a handler get 404 "no route". A request through it as an HTTP
// proxy arrives with the whole URL as its path ("http://host/api/x"); a
// CONNECT is recorded (path "host:443") and refused. Thread-safe.
class FakePlatform {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // keepAlive: keep idle connections open for reuse, as a real platform
  // does (benchmarks); stopping then waits up to 5 s for them. Off for tests,
  // where each request closes its connection. port: the loopback port to
  // listen on, 0 for any free one.
  explicit FakePlatform(int threads = 16, bool keepAlive = false, int port = 0);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // origin() + "/api", the API base URL to connect with.
  std::string Base() const { return Origin() + "/api"; }

  // Handles method + exact path (e.g. "GET", "/api/setup/catalog").
  void On(const std::string& method, const std::string& path, Handler handler);
  // Answers method + path with a fixed status, body and content type.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string contentType = "application/json");

  // Answers method + path ({} with 200) only once Release is called or the
  // fake platform ends, so that such a request stays under way for as long
  // as a test needs. Each held request keeps one of the threads.
  void Hold(const std::string& method, const std::string& path);
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // Waits until at least n requests for path have arrived; false on time-out.
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  // The library's server on a listening socket of our own, with a longer
  // queue: the library's holds five connections, and tests start dozens at
  // once on a machine that may not run the accept loop for a while
  // (connections beyond the queue wait a second or more for their first
  // retry).
  class Server : public httplib::Server {
   public:
    void Adopt(platform::SocketHandle listening);
  };

  Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

}  // namespace velmo::testing
