#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix_error.h"

namespace velmo::platform {
namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

int PollMillis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 60 * 60 * 1000));
}

bool AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

class PosixPoller final : public SocketPoller {
 public:
  PosixPoller(int wakeRead, int wakeWrite) : wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~PosixPoller() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Status Wait(std::span<Entry> entries, std::chrono::milliseconds timeout) override {
    fds_.clear();
    fds_.push_back({wakeRead_, POLLIN, 0});
    for (const auto& e : entries) fds_.push_back({Fd(e.socket), POLLIN, 0});
    int n;
    do {
      n = ::poll(fds_.data(), fds_.size(), PollMillis(timeout));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(PosixError("poll", "", errno));
    if (fds_[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds_[i + 1].revents != 0;
    return {};
  }

  void Wake() override {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeWrite_, &byte, 1);  // a full pipe already wakes
  }

 private:
  int wakeRead_;
  int wakeWrite_;
  std::vector<pollfd> fds_;
};

}  // namespace

Result<size_t> ReceiveSome(SocketHandle socket, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  pollfd fd{Fd(socket), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int n = ::poll(&fd, 1, PollMillis(left));
    if (n > 0) break;
    if (n == 0) return Fail("receive: timed out");
    if (errno != EINTR) return std::unexpected(PosixError("poll", "", errno));
  }
  while (true) {
    const ssize_t n = ::recv(Fd(socket), buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PosixError("receive", "", errno));
  }
}

Status SendAll(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("send", "", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool PeerClosed(SocketHandle socket) {
  pollfd fd{Fd(socket), POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  if ((fd.revents & (POLLERR | POLLHUP)) != 0) return true;
  // poll said something can be read, so the peek does not wait.
  char byte = 0;
  const ssize_t n = ::recv(Fd(socket), &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

void ShutdownSend(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_WR); }

void CloseSocket(SocketHandle socket) { ::close(Fd(socket)); }

Result<Listener> ListenTcp(const std::string& host, int port, int backlog) {
  const auto failed = [&](int err) {
    return Fail(std::string("listen tcp ") + host + ":" + std::to_string(port) + ": " + std::strerror(err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return failed(EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // inherited by accepted connections
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  return Listener{.socket = fd, .port = ntohs(addr.sin_port)};
}

bool PeerAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressOf(addr, ip, port);
}

bool LocalAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressOf(addr, ip, port);
}

size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

Result<std::unique_ptr<SocketPoller>> SocketPoller::New() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(PosixError("pipe", "", errno));
  return std::unique_ptr<SocketPoller>(new PosixPoller(wake[0], wake[1]));
}

}  // namespace velmo::platform
