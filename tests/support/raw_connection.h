#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::testing {

// A TCP connection to 127.0.0.1 that sends exactly the bytes it is given, for
// tests that speak HTTP the way a broken or hostile client would (slowly,
// partly, too much).
class RawConnection {
 public:
  // Connects; IsOpen() is false when that failed.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Sends all bytes; false when the peer closed or reset the connection (or
  // nothing could be sent for 10 seconds).
  bool Send(std::string_view bytes);

  // Whether something (data, the end of the stream or an error) can be read
  // within timeout.
  bool Readable(std::chrono::milliseconds timeout);

  // Reads until the peer closes the connection or timeout passes, and returns
  // what arrived.
  std::string ReadAll(std::chrono::milliseconds timeout);

  // Reads one HTTP answer (head and, by its Content-Length, body) within
  // timeout; nullopt when none arrived complete.
  std::optional<std::string> ReadAnswer(std::chrono::milliseconds timeout);

  // Whether the peer has closed (or reset) the connection: checked without
  // waiting and without consuming data that has arrived.
  bool PeerClosed();

 private:
  intptr_t fd_ = -1;  // a descriptor, or a SOCKET on Windows
  std::string pending_;
};

// Sends a request head that declares a body of `declared` bytes, then tries
// to send all of it, 1 MiB at a time, stopping once an answer has arrived or
// the server has stopped reading. Returns the answer ("" when none came
// within 30 seconds).
std::string SendDeclaredBody(int port, const std::string& head, uint64_t declared);

// The status code of an HTTP answer, 0 when it has none.
int StatusOf(std::string_view answer);
// The body of an HTTP answer (what follows the empty line).
std::string BodyOf(std::string_view answer);

// Peak and current resident memory of a process in bytes, from
// /proc/<pid>/status (VmHWM, VmRSS); 0 when unreadable (always on Windows).
struct Memory {
  uint64_t peak = 0;
  uint64_t current = 0;
};
Memory MemoryOf(int64_t pid);

}  // namespace velmo::testing
