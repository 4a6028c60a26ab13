#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velmo::testing {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval sendLimit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::Readable(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return true;
  pollfd fd{fd_, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
}

std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  pending_.clear();
  const auto end = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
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
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool RawConnection::PeerClosed() {
  pollfd fd{fd_, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLERR | POLLHUP)) return true;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
