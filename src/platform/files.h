#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace velmo::platform {

// Which file a name or an open file is: the same for every name and handle of
// one file, different for two files (POSIX: device and inode; Windows: volume
// serial number and file index).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that path names, never following a symbolic link
// (or, on Windows, any reparse point): a link is a file of its own. None when
// the name cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// A file opened for appending: every write goes to the end, an existing file
// is never truncated. Not copyable; closing twice is harmless. The handle is
// never inherited by child processes.
//
// Made for a log in a directory that other users may write to (the temporary
// directory): the name is never followed as a symbolic link (or, on Windows,
// any reparse point), and what is opened must be a regular file with a single
// link, owned by this process's user (POSIX; a Windows temporary directory is
// the user's own). Anything else is refused: another user cannot plant a name
// that makes the program write into a file of their choosing.
class AppendFile {
 public:
  // Opens path for appending, creating it with the given permission mode
  // (before the umask) when it is missing. Fails with "open <path>: <cause>",
  // the cause naming a refused kind of file ("not a regular file", "owned by
  // another user", "more than one link").
  [[nodiscard]] static Result<AppendFile> Open(const std::string& path, unsigned mode);

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  bool IsOpen() const { return handle_ != kClosed; }
  // The identity of the open file; none once closed.
  std::optional<FileIdentity> Identity() const;
  // Writes the bytes with one system call; the outcome is not reported.
  void Write(std::string_view bytes);
  void Close();

 private:
  static constexpr intptr_t kClosed = -1;
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kClosed;  // a file descriptor or a HANDLE
};

// Creates or truncates path and writes the bytes whole, with the given
// permission mode for a new file (on Windows only the write bit has an effect).
// A failure reads "open <path>: <cause>" or "write <path>: <cause>".
[[nodiscard]] Status WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode);

// A file made new for writing, written piece by piece (a download on its way
// to disk). Create removes a file already at the name (never following a
// link: a link is removed, not its target) and then makes the file only if
// the name is free, so the bytes never go through a link or into a file
// someone else prepared. Not copyable; closing twice is harmless. The handle
// is never inherited by child processes.
class NewFile {
 public:
  // Creates path with the given permission mode (on Windows only the write
  // bit has an effect). Fails with "open <path>: <cause>".
  [[nodiscard]] static Result<NewFile> Create(const std::string& path, unsigned mode);

  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  bool IsOpen() const { return handle_ != kClosed; }
  const std::string& Path() const { return path_; }
  // Writes the bytes whole. Fails with "write <path>: <cause>".
  [[nodiscard]] Status Write(std::string_view bytes);
  // Closes the file. Fails with "close <path>: <cause>" (a write the system
  // held back failed).
  Status Close();

 private:
  static constexpr intptr_t kClosed = -1;
  NewFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kClosed;  // a file descriptor or a HANDLE
  std::string path_;
};

// Gives the file at from the name to, replacing a file there. Fails with
// "rename <from>: <cause>".
[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);

// The whole content of the file at path, read to its end (a pipe or a device
// too). Fails with "read <path>: <cause>": "is a directory" for a directory,
// the system's text otherwise ("no such file or directory").
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// Removes one file; the outcome is returned for callers that care.
Status RemoveFile(const std::string& path);

}  // namespace velmo::platform
