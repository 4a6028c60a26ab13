#include "support/fake_platform.h"

#include <set>
#include <stdexcept>

#include "platform/sockets.h"

namespace velmo::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

FakePlatform::FakePlatform(int threads, bool keepAlive, int port) {
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  if (keepAlive) {
    server_.set_keep_alive_max_count(1000000);
  } else {
    // One request per connection, so stopping never waits for an idle one.
    // The wait for that request's first bytes stays at a few seconds: with no
    // wait at all, a worker that looks before the client has written closes
    // the connection unanswered (an "Empty reply" under load).
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(3);
  }
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Delete(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Options(".*", dispatch);
  // Methods the library has no routes for (such as a proxy client's CONNECT)
  // are refused by it with 400; record them first.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    static const std::set<std::string> kRouted = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    if (!kRouted.contains(req.method)) {
      std::lock_guard lock(mu_);
      requests_.push_back(RecordedRequest{req.method, req.path, req.target, req.body, req.headers,
                                          std::chrono::steady_clock::now()});
      cv_.notify_all();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto listener = platform::ListenTcp("127.0.0.1", port, 1024);
  if (!listener) throw std::runtime_error("fake platform: " + listener.error().message);
  port_ = listener->port;
  server_.Adopt(listener->socket);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that came before the listen loop started would be lost, and the
  // destructor would wait for ever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakePlatform::Server::Adopt(platform::SocketHandle listening) { svr_sock_ = static_cast<socket_t>(listening); }

FakePlatform::~FakePlatform() {
  Release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePlatform::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePlatform::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

void FakePlatform::Reply(const std::string& method, const std::string& path, int status, std::string body,
                         std::string contentType) {
  On(method, path, [status, body = std::move(body), contentType = std::move(contentType)](
                       const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  });
}

void FakePlatform::Hold(const std::string& method, const std::string& path) {
  On(method, path, [this](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    }
    res.set_content("{}", "application/json");
  });
}

void FakePlatform::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FakePlatform::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(
        RecordedRequest{req.method, req.path, req.target, req.body, req.headers, std::chrono::steady_clock::now()});
    cv_.notify_all();
    // HEAD is answered like GET.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    if (auto it = handlers_.find({method, req.path}); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no route", "text/plain");
  }
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePlatform::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakePlatform::WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

void FakePlatform::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace velmo::testing
