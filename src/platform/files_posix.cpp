#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/posix_error.h"

namespace velmo::platform {

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned mode) {
  // O_NONBLOCK: a planted FIFO must not block the open (it fails instead);
  // for a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(PosixError("open", path, errno));
  // Checked on what was opened, not on the name, which may change meanwhile.
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PosixError("open", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = "owned by another user";
  } else if (st.st_nlink != 1) {
    refused = "more than one link";
  }
  if (refused != nullptr) {
    ::close(fd);
    return Fail("open " + path + ": " + refused);
  }
  return AppendFile(fd);
}

std::optional<FileIdentity> AppendFile::Identity() const {
  struct stat st {};
  if (handle_ == kClosed || ::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev), .file = static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{.device = static_cast<uint64_t>(st.st_dev), .file = static_cast<uint64_t>(st.st_ino)};
}

void AppendFile::Write(std::string_view bytes) {
  if (handle_ == kClosed) return;
  [[maybe_unused]] const auto written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
}

void AppendFile::Close() {
  if (handle_ == kClosed) return;
  ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

Status WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(PosixError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(PosixError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(PosixError("close", path, errno));
  return {};
}

Result<NewFile> NewFile::Create(const std::string& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(PosixError("open", path, errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(PosixError("open", path, errno));
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() { (void)Close(); }

Status NewFile::Write(std::string_view bytes) {
  if (handle_ == kClosed) return std::unexpected(PosixError("write", path_, EBADF));
  while (!bytes.empty()) {
    const auto n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status NewFile::Close() {
  if (handle_ == kClosed) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  if (::close(fd) != 0) return std::unexpected(PosixError("close", path_, errno));
  return {};
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(PosixError("rename", from, errno));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PosixError("read", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(PosixError("read", path, EISDIR));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(PosixError("read", path, err));
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(PosixError("remove", path, errno));
  return {};
}

}  // namespace velmo::platform
