#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/sockets.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

INT PollMillis(std::chrono::milliseconds timeout) {
  return static_cast<INT>(std::clamp<int64_t>(timeout.count(), 0, 60 * 60 * 1000));
}

bool AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto in = reinterpret_cast<const sockaddr_in&>(addr);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// WSAPoll cannot wait on anything but sockets, so the wake-up is a UDP
// socket on the loopback interface that sends to itself.
class WindowsPoller final : public SocketPoller {
 public:
  explicit WindowsPoller(SOCKET wake) : wake_(wake) {}
  ~WindowsPoller() override {
    ::closesocket(wake_);
    ::WSACleanup();
  }

  Status Wait(std::span<Entry> entries, std::chrono::milliseconds timeout) override {
    fds_.clear();
    fds_.push_back({wake_, POLLRDNORM, 0});
    for (const auto& e : entries) fds_.push_back({Sock(e.socket), POLLRDNORM, 0});
    const int n = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), PollMillis(timeout));
    if (n == SOCKET_ERROR) return std::unexpected(WindowsError("poll", "", ::WSAGetLastError()));
    if (fds_[0].revents != 0) {
      char drain[64];
      while (::recv(wake_, drain, sizeof drain, 0) > 0) {  // non-blocking: ends when empty
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds_[i + 1].revents != 0;
    return {};
  }

  void Wake() override {
    const char byte = 1;
    ::send(wake_, &byte, 1, 0);
  }

 private:
  SOCKET wake_;
  std::vector<WSAPOLLFD> fds_;
};

}  // namespace

Result<size_t> ReceiveSome(SocketHandle socket, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  WSAPOLLFD fd{Sock(socket), POLLRDNORM, 0};
  const int ready = ::WSAPoll(&fd, 1, PollMillis(timeout));
  if (ready == 0) return Fail("receive: timed out");
  if (ready == SOCKET_ERROR) return std::unexpected(WindowsError("poll", "", ::WSAGetLastError()));
  const int n = ::recv(Sock(socket), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n == SOCKET_ERROR) return std::unexpected(WindowsError("receive", "", ::WSAGetLastError()));
  return static_cast<size_t>(n);
}

Status SendAll(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(Sock(socket), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR) return std::unexpected(WindowsError("send", "", ::WSAGetLastError()));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool PeerClosed(SocketHandle socket) {
  WSAPOLLFD fd{Sock(socket), POLLRDNORM, 0};
  if (::WSAPoll(&fd, 1, 0) <= 0) return false;
  if ((fd.revents & (POLLERR | POLLHUP)) != 0) return true;
  // WSAPoll said something can be read, so the peek does not wait.
  char byte = 0;
  const int n = ::recv(Sock(socket), &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void ShutdownSend(SocketHandle socket) { ::shutdown(Sock(socket), SD_SEND); }

void CloseSocket(SocketHandle socket) { ::closesocket(Sock(socket)); }

Result<Listener> ListenTcp(const std::string& host, int port, int backlog) {
  const auto failed = [&](int err) {
    return Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + WindowsErrorText(static_cast<uint32_t>(err)));
  };
  // Balanced by nothing: a listener lives as long as the process.
  WSADATA data;
  if (const int err = ::WSAStartup(MAKEWORD(2, 2), &data); err != 0) return failed(err);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return failed(WSAEINVAL);
  const SOCKET sock =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (sock == INVALID_SOCKET) return failed(::WSAGetLastError());
  // No other socket may take the port while this one holds it.
  const BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  int len = sizeof addr;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, backlog) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(sock);
    return failed(err);
  }
  return Listener{.socket = static_cast<SocketHandle>(sock), .port = ntohs(addr.sin_port)};
}

bool PeerAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(Sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressOf(addr, ip, port);
}

bool LocalAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressOf(addr, ip, port);
}

size_t OpenFileLimit() { return 1 << 20; }

Result<std::unique_ptr<SocketPoller>> SocketPoller::New() {
  WSADATA data;
  if (const int err = ::WSAStartup(MAKEWORD(2, 2), &data); err != 0) {
    return std::unexpected(WindowsError("start sockets", "", static_cast<uint32_t>(err)));
  }
  const SOCKET wake = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (wake == INVALID_SOCKET) {
    const auto err = ::WSAGetLastError();
    ::WSACleanup();
    return std::unexpected(WindowsError("socket", "", err));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (::bind(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(wake, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(wake, FIONBIO, &nonBlocking) != 0) {
    const auto err = ::WSAGetLastError();
    ::closesocket(wake);
    ::WSACleanup();
    return std::unexpected(WindowsError("wake-up socket", "", err));
  }
  return std::unique_ptr<SocketPoller>(new WindowsPoller(wake));
}

}  // namespace velmo::platform
