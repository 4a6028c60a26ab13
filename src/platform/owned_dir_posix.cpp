#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directories.h"
#include "platform/owned_dir.h"
#include "platform/paths.h"
#include "platform/posix_error.h"

namespace velmo::platform {
namespace {

bool IsDecimal(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Whether the directory at path is abandoned (see RemoveAbandonedDirs). The
// directory is opened without following a link, and the mark is looked at
// through it, so what is checked is what the name held when it was opened.
bool IsAbandoned(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  bool abandoned = false;
  struct stat st{};
  if (::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    struct stat mark{};
    if (::fstatat(dir, kOwnerMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
        mark.st_uid == ::getuid()) {
      const int fd = ::openat(dir, kOwnerMark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        // The owner holds the lock while it runs; the system lets it go when
        // the owner ends, however it ends. A file system without locks
        // counts as held.
        abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
      }
    }
  }
  ::close(dir);
  return abandoned;
}

}  // namespace

Result<OwnedDir> OwnedDir::Make(const std::string& parent, const std::string& prefix, unsigned mode) {
  auto made = MakeUniqueDir(parent, prefix, mode);
  if (!made) return std::unexpected(made.error());
  OwnedDir owned;
  owned.path_ = *made;
  // Made and locked under another name, then renamed: the mark is never
  // seen unlocked.
  const std::string pending = JoinPath(*made, std::string(kOwnerMark) + ".new");
  const std::string markPath = JoinPath(*made, kOwnerMark);
  const int fd = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    RemoveTree(*made);
    return std::unexpected(PosixError("open", pending, err));
  }
  owned.mark_ = fd;
  if (::flock(fd, LOCK_EX) != 0 || ::rename(pending.c_str(), markPath.c_str()) != 0) {
    const int err = errno;
    RemoveTree(*made);
    return std::unexpected(PosixError("open", markPath, err));
  }
  return owned;
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept : path_(std::move(other.path_)), mark_(other.mark_) {
  other.mark_ = -1;
}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    if (mark_ >= 0) ::close(static_cast<int>(mark_));
    path_ = std::move(other.path_);
    mark_ = other.mark_;
    other.mark_ = -1;
  }
  return *this;
}

OwnedDir::~OwnedDir() {
  if (mark_ >= 0) ::close(static_cast<int>(mark_));
}

void OwnedDir::Remove() {
  if (mark_ >= 0) ::close(static_cast<int>(mark_));
  mark_ = -1;
  RemoveTree(path_);
}

std::vector<std::string> RemoveAbandonedDirs(const std::string& parent, const std::string& prefix) {
  std::vector<std::string> removed;
  auto entries = ListDir(parent);
  if (!entries) return removed;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(prefix) || !IsDecimal(std::string_view(entry.name).substr(prefix.size()))) continue;
    const std::string path = JoinPath(parent, entry.name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!IsAbandoned(path)) continue;
    RemoveTree(path);
    removed.push_back(path);
  }
  return removed;
}

}  // namespace velmo::platform
