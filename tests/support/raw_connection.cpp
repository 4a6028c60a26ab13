#include "support/raw_connection.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velmo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The few calls that differ between Winsock and POSIX sockets.
#ifdef _WIN32
using Native = SOCKET;
using pollfd = WSAPOLLFD;
constexpr int kNoSignal = 0;
Native AsNative(intptr_t fd) { return static_cast<SOCKET>(fd); }
int Poll(pollfd* fds, unsigned count, int timeout) { return ::WSAPoll(fds, count, timeout); }
void CloseNative(intptr_t fd) { ::closesocket(AsNative(fd)); }
bool Interrupted() { return false; }
int SendLength(size_t size) { return static_cast<int>(std::min<size_t>(size, 1 << 30)); }
#else
using Native = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
Native AsNative(intptr_t fd) { return static_cast<int>(fd); }
int Poll(pollfd* fds, unsigned count, int timeout) { return ::poll(fds, count, timeout); }
void CloseNative(intptr_t fd) { ::close(AsNative(fd)); }
bool Interrupted() { return errno == EINTR; }
size_t SendLength(size_t size) { return size; }
#endif

}  // namespace

RawConnection::RawConnection(int port) {
#ifdef _WIN32
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  fd_ = static_cast<intptr_t>(s);
  const DWORD sendLimit = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLimit), sizeof sendLimit);
#else
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval sendLimit{10, 0};
  ::setsockopt(AsNative(fd_), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(AsNative(fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseNative(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) CloseNative(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(AsNative(fd_), bytes.data(), SendLength(bytes.size()), kNoSignal);
    if (n < 0) {
      if (Interrupted()) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::Readable(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return true;
  pollfd fd{AsNative(fd_), POLLIN, 0};
  return Poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
}

std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  pending_.clear();
  const auto end = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{AsNative(fd_), POLLIN, 0};
    if (Poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    const auto n = ::recv(AsNative(fd_), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> RawConnection::ReadAnswer(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    const size_t headEnd = pending_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t length = 0;
      const std::string head = pending_.substr(0, headEnd);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        size_t p = at + 17;
        while (p < head.size() && head[p] == ' ') ++p;
        std::from_chars(head.data() + p, head.data() + head.size(), length);
      }
      if (pending_.size() >= headEnd + 4 + length) {
        std::string answer = pending_.substr(0, headEnd + 4 + length);
        pending_.erase(0, answer.size());
        return answer;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{AsNative(fd_), POLLIN, 0};
    if (Poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const auto n = ::recv(AsNative(fd_), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool RawConnection::PeerClosed() {
  pollfd fd{AsNative(fd_), POLLIN, 0};
  if (Poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLERR | POLLHUP)) return true;
  char byte;
  // poll said something can be read, so the peek does not wait.
  const auto n = ::recv(AsNative(fd_), &byte, 1, MSG_PEEK);
  return n <= 0;
}

std::string SendDeclaredBody(int port, const std::string& head, uint64_t declared) {
  RawConnection c(port);
  if (!c.IsOpen() || !c.Send(head)) return "";
  const std::string chunk(1024 * 1024, 'x');
  for (uint64_t sent = 0; sent < declared; sent += chunk.size()) {
    if (c.Readable(std::chrono::milliseconds(0))) break;
    if (!c.Send(std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), declared - sent)))) break;
  }
  return c.ReadAnswer(std::chrono::seconds(30)).value_or("");
}

int StatusOf(std::string_view answer) {
  // "HTTP/1.1 413 Payload Too Large"
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  int status = 0;
  std::from_chars(answer.data() + 9, answer.data() + 12, status);
  return status;
}

std::string BodyOf(std::string_view answer) {
  const size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string_view::npos ? std::string() : std::string(answer.substr(headEnd + 4));
}

Memory MemoryOf(int64_t pid) {
  // Windows has no /proc: nothing is read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kb = 0;
    fields >> name >> kb;
    if (name == "VmHWM:") m.peak = kb * 1024;
    if (name == "VmRSS:") m.current = kb * 1024;
  }
  return m;
}

}  // namespace velmo::testing
