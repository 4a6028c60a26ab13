#include "server/http_server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/mutex.h"
#include "platform/sockets.h"
#include "server/json_reply.h"

namespace velmo::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReceiveChunk = 16 * 1024;
constexpr size_t kMinPending = 64;
constexpr size_t kMaxPending = 4096;

constexpr std::string_view kHeadTooLargeBody = "{\"error\":\"request header fields too large\"}\n";

std::string HeadTooLargeAnswer() {
  return fmt::format(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kHeadTooLargeBody.size(), kHeadTooLargeBody);
}

// The accept loop's queue: handing a connection to the gate takes no time, so
// it is done on the accept thread itself and the listen backlog never fills.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// What the library reads a request from and writes its answer to: first the
// bytes the gate has received (the head and perhaps the start of the body),
// then the socket, within the body limits.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(platform::SocketHandle socket, std::string received, size_t headSize, const HttpLimits& limits)
      : socket_(socket),
        received_(std::move(received)),
        limit_(headSize + limits.maxBodyBytes),
        deadline_(Clock::now() + limits.bodyTime) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (consumed_ < received_.size()) {
      const size_t n = std::min({size, received_.size() - consumed_, limit_ - std::min(limit_, consumed_)});
      if (n == 0) {
        cutOff_ = true;
        return -1;
      }
      std::memcpy(ptr, received_.data() + consumed_, n);
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    if (consumed_ >= limit_) {
      cutOff_ = true;
      return -1;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return -1;
    auto n = platform::ReceiveSome(socket_, ptr, std::min(size, limit_ - consumed_), left);
    if (!n) return -1;
    consumed_ += *n;
    return static_cast<ssize_t>(*n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!platform::SendAll(socket_, std::string_view(ptr, size))) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::PeerAddress(socket_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::LocalAddress(socket_, ip, port);
  }

  // The library asks only to refuse descriptors that select() cannot watch;
  // nothing here uses select(), so no descriptor is reported.
  socket_t socket() const override { return INVALID_SOCKET; }

  platform::SocketHandle Socket() const { return socket_; }

  // Whether the library asked for more than the largest body allowed (a
  // chunked body, whose size nobody declared).
  bool BodyCutOff() const { return cutOff_; }

 private:
  platform::SocketHandle socket_;
  std::string received_;
  size_t consumed_ = 0;  // bytes handed to the library, received_ first
  size_t limit_;         // the head and the largest body allowed
  Clock::time_point deadline_;
  bool cutOff_ = false;
};

// The request stream this worker thread answers from. The library calls the
// error handler on the same thread, but without the stream.
thread_local const RequestStream* tServing = nullptr;

}  // namespace

// Waits for the heads of all connections on one thread, hands complete ones to
// the workers, and drains connections whose answer has gone out.
class HttpServer::Gate {
 public:
  Gate(HttpServer& server, std::unique_ptr<platform::SocketPoller> poller)
      : server_(server),
        limits_(server.limits_),
        maxPending_(std::clamp(platform::OpenFileLimit() / 2, kMinPending, kMaxPending)),
        poller_(std::move(poller)),
        workers_(std::make_unique<httplib::ThreadPool>(std::max<size_t>(1, limits_.workers))),
        thread_([this] { Loop(); }) {}

  // Closes every connection and waits for the threads; requests being
  // answered are answered first.
  void Stop() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    poller_->Wake();
    thread_.join();
    workers_->shutdown();  // a worker's Drain now closes at once
    MutexLock lock(mu_);
    for (const auto& c : inbox_) platform::CloseSocket(c.socket);
    inbox_.clear();
  }

  // A new connection, waiting for its request head.
  void Admit(platform::SocketHandle socket) { Add(Connection(socket, Clock::now() + limits_.headTime, false)); }

  // A connection whose answer has been sent: what else arrives is dropped.
  void Drain(platform::SocketHandle socket) {
    Add(Connection(socket, Clock::now() + limits_.drainTime, true));
  }

 private:
  struct Connection {
    Connection(platform::SocketHandle s, Clock::time_point d, bool drain) : socket(s), deadline(d), draining(drain) {}

    platform::SocketHandle socket = -1;
    Clock::time_point deadline;
    bool draining = false;
    std::string received;  // the head so far (not when draining)
    size_t scanned = 0;    // bytes of received searched for the end of the head
    size_t lines = 0;      // line feeds among them
    size_t drained = 0;
  };

  void Add(Connection c) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (stopping_) {
        platform::CloseSocket(c.socket);
        return;
      }
      inbox_.push_back(std::move(c));
    }
    poller_->Wake();
  }

  void Close(Connection& c) {
    platform::CloseSocket(c.socket);
    c.socket = -1;
  }

  // Reads what a waiting connection sent. Returns false when the connection
  // has left the gate (closed, or handed to a worker).
  bool Receive(Connection& c, char* buffer) {
    if (c.draining) {
      auto n = platform::ReceiveSome(c.socket, buffer, kReceiveChunk, milliseconds(0));
      if (!n || *n == 0 || (c.drained += *n) > limits_.maxDrainBytes) {
        Close(c);
        return false;
      }
      return true;
    }
    // Never more than one byte past the limit is held.
    const size_t room = limits_.maxHeadBytes + 1 - c.received.size();
    auto n = platform::ReceiveSome(c.socket, buffer, std::min(room, kReceiveChunk), milliseconds(0));
    if (!n || *n == 0) {
      Close(c);
      return false;
    }
    c.received.append(buffer, *n);
    // The head ends with its first empty line: a line feed followed by CR LF
    // (how the library reads it; a bare line feed does not end a line there).
    size_t headSize = 0;
    for (size_t i = c.scanned; i < c.received.size(); ++i) {
      if (c.received[i] != '\n') continue;
      ++c.lines;
      if (i >= 2 && c.received[i - 1] == '\r' && c.received[i - 2] == '\n') {
        headSize = i + 1;
        break;
      }
    }
    c.scanned = headSize != 0 ? headSize : c.received.size();
    // Request line, header lines and the empty line.
    const bool tooLarge = c.lines > limits_.maxHeaderLines + 2 || (headSize == 0 ? c.received.size() : headSize) >
                                                                       limits_.maxHeadBytes;
    if (tooLarge) {
      (void)platform::SendAll(c.socket, HeadTooLargeAnswer());
      platform::ShutdownSend(c.socket);
      c = Connection(c.socket, Clock::now() + limits_.drainTime, true);
      return true;
    }
    if (headSize == 0) return true;
    const platform::SocketHandle socket = c.socket;
    c.socket = -1;
    workers_->enqueue([server = &server_, socket, received = std::move(c.received), headSize]() mutable {
      server->Serve(static_cast<socket_t>(socket), std::move(received), headSize);
    });
    return false;
  }

  void Loop() EXCLUDES(mu_) {
    std::vector<Connection> waiting;
    std::vector<platform::SocketPoller::Entry> entries;
    std::vector<char> buffer(kReceiveChunk);
    while (true) {
      {
        MutexLock lock(mu_);
        if (stopping_) break;
        for (auto& c : inbox_) waiting.push_back(std::move(c));
        inbox_.clear();
      }
      // Too many: the oldest go, connections already answered first.
      while (waiting.size() > maxPending_) {
        auto victim = std::find_if(waiting.begin(), waiting.end(), [](const Connection& c) { return c.draining; });
        if (victim == waiting.end()) victim = waiting.begin();
        Close(*victim);
        waiting.erase(victim);
      }
      const auto now = Clock::now();
      auto next = now + std::chrono::hours(1);
      for (auto& c : waiting) {
        if (c.deadline <= now) Close(c);  // too slow, or done draining
        else next = std::min(next, c.deadline);
      }
      std::erase_if(waiting, [](const Connection& c) { return c.socket == -1; });

      entries.clear();
      for (const auto& c : waiting) entries.push_back({.socket = c.socket});
      const auto wait = std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
      if (!poller_->Wait(entries, wait)) {
        std::this_thread::sleep_for(milliseconds(10));  // should not happen; never spin
        continue;
      }
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].ready && !Receive(waiting[i], buffer.data())) waiting[i].socket = -1;
      }
      std::erase_if(waiting, [](const Connection& c) { return c.socket == -1; });
    }
    for (auto& c : waiting) Close(c);
  }

  HttpServer& server_;
  const HttpLimits& limits_;
  // Connections waiting for their heads: at most half the process's
  // descriptors, so that the other half stays free for everything else it
  // opens (child pipes, platform requests, files).
  const size_t maxPending_;
  std::unique_ptr<platform::SocketPoller> poller_;
  std::unique_ptr<httplib::ThreadPool> workers_;

  // Guards what other threads hand to the gate's thread: held only to push
  // or take, never while a socket is read or written.
  Mutex mu_;
  std::vector<Connection> inbox_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // last: starts once everything above is ready
};

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {
  new_task_queue = [] { return new InlineQueue(); };
  set_payload_max_length(limits_.maxBodyBytes);
  // A body cut off at the limit fails to read, which the library answers 400
  // with no body; it is the same refusal as a declared length too large.
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status != 400 || tServing == nullptr || !tServing->BodyCutOff()) return HandlerResponse::Unhandled;
    WriteError(res, 413, "request too large");
    return HandlerResponse::Handled;
  }));
  auto poller = platform::SocketPoller::New();
  if (poller) {
    gate_ = std::make_unique<Gate>(*this, std::move(*poller));
  } else {
    startError_ = poller.error().message;
  }
}

HttpServer::~HttpServer() {
  if (gate_) gate_->Stop();
}

bool HttpServer::ClientGone() { return tServing != nullptr && platform::PeerClosed(tServing->Socket()); }

void HttpServer::Adopt(const platform::Listener& listener) {
  // What bind_to_port would leave behind, with a socket made to our own
  // settings (the library's listen queue is fixed when it is built).
  svr_sock_ = static_cast<socket_t>(listener.socket);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (!gate_) {
    platform::CloseSocket(static_cast<platform::SocketHandle>(sock));
    return false;
  }
  gate_->Admit(static_cast<platform::SocketHandle>(sock));
  return true;
}

void HttpServer::Serve(socket_t sock, std::string received, size_t headSize) {
  const auto socket = static_cast<platform::SocketHandle>(sock);
  {
    RequestStream stream(socket, std::move(received), headSize, limits_);
    bool closed = false;
    tServing = &stream;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    tServing = nullptr;
  }
  platform::ShutdownSend(socket);
  gate_->Drain(socket);
}

}  // namespace velmo::server
