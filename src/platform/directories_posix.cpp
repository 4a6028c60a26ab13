#include "platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/posix_error.h"
#include "platform/paths.h"

namespace velmo::platform {

Status MakeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PosixError("mkdir", path, ENOTDIR));
  }
  // Make the parent first, then this one.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (err == EEXIST && IsDirectory(trimmed)) return {};
    return std::unexpected(PosixError("mkdir", trimmed, err));
  }
  return {};
}

Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix, unsigned mode) {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<uint32_t> number;
  for (int attempt = 0;; ++attempt) {
    const std::string path = JoinPath(parent, prefix + std::to_string(number(generator)));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
      // The umask may have taken bits away; the directory is meant for the owner only.
      ::chmod(path.c_str(), static_cast<mode_t>(mode));
      return path;
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 10000) return std::unexpected(PosixError("mkdir", path, err));
  }
}

namespace {

void RemoveAt(int parentFd, const char* name) {
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    RemoveAt(fd, entry->d_name);
  }
  ::closedir(dir);
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  RemoveAt(AT_FDCWD, path.c_str());
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(PosixError("open", path, errno));
  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (entry->d_type == DT_DIR) {
      isDir = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), isDir});
  }
  ::closedir(dir);
  return entries;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> WorkingDirectory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(PosixError("getcwd", "", errno));
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

Status SetWorkingDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return std::unexpected(PosixError("chdir", path, errno));
  return {};
}

}  // namespace velmo::platform
