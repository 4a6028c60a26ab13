#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef __APPLE__
#include <sys/proc.h>
#include <sys/sysctl.h>
#else
#include <dirent.h>
#endif

#include "platform/process_tree.h"

namespace velmo::platform {
namespace {

#ifdef __APPLE__

// The environment of a process as KERN_PROCARGS2 gives it (the count of
// arguments, the executable's path, NUL padding, the arguments, then the
// environment, each ended by a NUL byte), as one block; empty when the
// system does not let this user read it.
std::string EnvironmentOf(pid_t pid) {
  int argMaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  int argMax = 0;
  size_t size = sizeof argMax;
  if (::sysctl(argMaxMib, 2, &argMax, &size, nullptr, 0) != 0 || argMax <= 0) return "";
  std::string buffer(static_cast<size_t>(argMax), '\0');
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size = buffer.size();
  if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return "";
  buffer.resize(size);
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  size_t at = sizeof argc;
  at = buffer.find('\0', at);  // the executable's path
  if (at == std::string::npos) return "";
  at = buffer.find_first_not_of('\0', at);
  for (int i = 0; i < argc && at != std::string::npos; ++i) {
    at = buffer.find('\0', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos || at >= buffer.size()) return "";
  // The environment ends at the first empty entry.
  size_t end = buffer.find(std::string_view("\0\0", 2), at);
  if (end == std::string::npos) end = buffer.size();
  return buffer.substr(at, end - at);
}

#else

// Reads a small file of /proc whole; empty when it cannot be read.
std::string ReadProcFile(int procDir, const std::string& path) {
  const int fd = ::openat(procDir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

#endif

}  // namespace

#ifdef __APPLE__

std::vector<ProcessEntry> ScanProcesses(std::string_view trackingId) {
  std::vector<ProcessEntry> out;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_UID, static_cast<int>(::getuid())};
  std::vector<kinfo_proc> table;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return out;
    table.resize(size / sizeof(kinfo_proc) + 32);
    size = table.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, table.data(), &size, nullptr, 0) == 0) {
      table.resize(size / sizeof(kinfo_proc));
      break;
    }
    if (errno != ENOMEM) return out;
    table.clear();
  }
  for (const kinfo_proc& info : table) {
    ProcessEntry entry;
    entry.pid = info.kp_proc.p_pid;
    entry.parent = info.kp_eproc.e_ppid;
    entry.group = info.kp_eproc.e_pgid;
    entry.ended = info.kp_proc.p_stat == SZOMB;
    if (!entry.ended) entry.marked = CarriesTrackingId(EnvironmentOf(info.kp_proc.p_pid), trackingId);
    out.push_back(entry);
  }
  return out;
}

#else

std::vector<ProcessEntry> ScanProcesses(std::string_view trackingId) {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const int procFd = ::dirfd(proc);
  const uid_t uid = ::getuid();
  const uid_t euid = ::geteuid();
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || end == d->d_name || *end != '\0') continue;
    // A process's /proc directory belongs to its user (to root when it made
    // itself undumpable). Its stat is readable by all, its environment only
    // by its user.
    struct stat owner{};
    if (::fstatat(procFd, d->d_name, &owner, 0) != 0) continue;
    const bool ours = owner.st_uid == uid || owner.st_uid == euid;
    // "pid (name) S ppid pgrp …"; the name may hold blanks and parentheses.
    const std::string stat = ReadProcFile(procFd, std::string(d->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    ProcessEntry entry;
    entry.pid = pid;
    const char state = stat[close + 2];
    entry.ended = state == 'Z' || state == 'X';
    char* field = nullptr;
    entry.parent = std::strtoll(stat.c_str() + close + 3, &field, 10);
    entry.group = std::strtoll(field, nullptr, 10);
    if (ours && !entry.ended) {
      entry.marked = CarriesTrackingId(ReadProcFile(procFd, std::string(d->d_name) + "/environ"), trackingId);
    }
    out.push_back(entry);
  }
  ::closedir(proc);
  return out;
}

#endif

}  // namespace velmo::platform
