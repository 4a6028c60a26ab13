#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::platform {

// A connected TCP socket as the HTTP library hands it over: a descriptor on
// POSIX, a SOCKET on Windows. The functions below never take ownership unless
// they say so.
using SocketHandle = intptr_t;

// Receives what has arrived, up to size bytes, waiting at most timeout for
// something to arrive: the number of bytes, 0 when the peer has closed its
// side, or an error ("receive: timed out" when nothing came in time).
[[nodiscard]] Result<size_t> ReceiveSome(SocketHandle socket, char* buffer, size_t size,
                                         std::chrono::milliseconds timeout);

// Sends all bytes; the socket's own send time-out bounds each wait. Never
// raises SIGPIPE.
[[nodiscard]] Status SendAll(SocketHandle socket, std::string_view bytes);

// Whether the peer has closed its side or reset the connection: checked
// without waiting and without taking anything it sent (bytes waiting to be
// read mean it has not).
[[nodiscard]] bool PeerClosed(SocketHandle socket);

// Ends the sending side (the peer reads the end of the stream) and keeps the
// receiving side open.
void ShutdownSend(SocketHandle socket);

// Closes the socket.
void CloseSocket(SocketHandle socket);

// The numeric address and port of the peer, or of this end; false when the
// system cannot tell.
bool PeerAddress(SocketHandle socket, std::string& ip, int& port);
bool LocalAddress(SocketHandle socket, std::string& ip, int& port);

// A listening TCP socket and the port it is bound to.
struct Listener {
  SocketHandle socket = -1;
  int port = 0;
};

// Binds a TCP socket to host (a numeric IPv4 address) and port (0: one the
// system picks) and listens, with a queue of backlog connections not yet
// accepted. Connections it accepts send small writes at once (no Nagle
// delay). Children never inherit it. The error reads "listen tcp HOST:PORT: "
// and the system's text for the cause (as strerror words it on POSIX).
[[nodiscard]] Result<Listener> ListenTcp(const std::string& host, int port, int backlog);

// This process's limit of open descriptors (on Windows, where sockets have
// no such limit, a large number).
size_t OpenFileLimit();

// Waits for many sockets at once on one thread.
class SocketPoller {
 public:
  struct Entry {
    SocketHandle socket = -1;
    bool ready = false;  // set by Wait: data, the end of the stream or an error can be read
  };

  [[nodiscard]] static Result<std::unique_ptr<SocketPoller>> New();
  virtual ~SocketPoller() = default;

  // Waits until one of the sockets is ready, Wake is called or timeout has
  // passed, and marks the ready entries. A wake-up or a time-out leaves every
  // entry unmarked.
  virtual Status Wait(std::span<Entry> entries, std::chrono::milliseconds timeout) = 0;

  // Makes a Wait in progress (or the next one) return at once. Any thread.
  virtual void Wake() = 0;
};

}  // namespace velmo::platform
