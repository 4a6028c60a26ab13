#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "platform/sockets.h"

namespace velmo::server {

// Bounds of what one client may make the local server hold.
struct HttpLimits {
  // The request line and headers together, and the number of header lines.
  size_t maxHeadBytes = 64 * 1024;
  size_t maxHeaderLines = 100;
  // A request body, as it travels (chunk framing included).
  size_t maxBodyBytes = 1024 * 1024;
  // From accepting a connection to the end of its request head.
  std::chrono::milliseconds headTime{std::chrono::seconds(30)};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds bodyTime{std::chrono::seconds(30)};
  // After the answer: how long, and how much, of what the client still sends
  // is read and dropped before the connection is closed (so that a client
  // still sending a refused body reads the answer instead of a reset).
  std::chrono::milliseconds drainTime{std::chrono::seconds(2)};
  size_t maxDrainBytes = 4 * 1024 * 1024;
  // Threads that answer requests whose head is complete.
  size_t workers = 16;
  // Connections the system queues for the accept loop: a busy machine may
  // not run that loop for a while, and connections beyond the queue wait a
  // second or more before their first retry.
  int listenBacklog = 1024;
};

// The wizard's HTTP server: the library parses, routes and answers requests,
// and this class owns the connections around them.
//  - One thread waits for the request heads of all connections at once, so
//    idle and slow clients cost a socket each and never hold a thread: a
//    request reaches a worker only when its head is complete. A head larger
//    than the limits is answered 431 {"error":"request header fields too
//    large"} by that thread; a head not complete in time ends the connection.
//  - When more connections wait for their heads than the process can afford
//    descriptors for, the oldest is closed, so a new client is always heard.
//  - Workers read a body only as far as the handlers ask for it and never
//    beyond maxBodyBytes or bodyTime; a request refused before its body is
//    read never has it read. A body cut off at maxBodyBytes (a chunked one)
//    is answered 413 {"error":"request too large"}, like a declared length
//    above it.
//  - Every answer closes its connection ("Connection: close"): what a client
//    sends after its request is never taken for another request.
// Handlers and settings are the library's own (Get, Post,
// set_pre_routing_handler, …); new_task_queue and the error handler must not
// be replaced. The listening socket is made by the platform layer and handed
// over with Adopt; the library's own bind_to_port and listen must not be
// used. (docs/design.md says which of the library's inner parts this class
// relies on, and why.)
class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer() override;

  const HttpLimits& Limits() const { return limits_; }
  // Empty when the server can serve; otherwise why it cannot (its
  // connections would all be closed unanswered).
  const std::string& StartError() const { return startError_; }

  // On a thread answering a request: whether that request's client has
  // closed its connection, so that nobody will read the answer. False on any
  // other thread. A client that only ends its sending side reads as gone
  // too; browsers and the wizard's own clients never do that.
  static bool ClientGone();

  // Serves the connections of listener from the next listen_after_bind()
  // on (made with platform::ListenTcp and the backlog of the limits). The
  // server owns the socket from here: stop() closes it.
  void Adopt(const platform::Listener& listener);

 private:
  class Gate;
  friend class Gate;

  // Called by the library's accept loop for every new connection: hands it to
  // the gate and returns at once.
  bool process_and_close_socket(socket_t sock) override;

  // Answers the one request of a connection whose head has arrived (on a
  // worker thread).
  void Serve(socket_t sock, std::string received, size_t headSize);

  const HttpLimits limits_;
  std::string startError_;
  std::unique_ptr<Gate> gate_;
};

}  // namespace velmo::server
