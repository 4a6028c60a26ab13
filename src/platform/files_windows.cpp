#include <windows.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/files.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Only the owner-write bit has an effect on Windows: without it the file is
// made read-only.
DWORD AttributesFor(unsigned mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{.device = info.dwVolumeSerialNumber,
                      .file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> AppendFile::Identity() const {
  if (handle_ == kClosed) return std::nullopt;
  return IdentityOfHandle(AsHandle(handle_));
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  // No access asked for: only the attributes are read, whoever holds the file
  // open. A reparse point is looked at itself.
  HANDLE file = ::CreateFileW(ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  auto identity = IdentityOfHandle(file);
  ::CloseHandle(file);
  return identity;
}

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned mode) {
  // Handles are made non-inheritable (no security attributes), so no child
  // ever holds the file. A reparse point (symbolic link, junction) is opened
  // itself rather than followed, and then refused below.
  HANDLE file = ::CreateFileW(ToWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              AttributesFor(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    return std::unexpected(WindowsError("open", path, err));
  }
  const char* refused = nullptr;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    refused = "not a regular file";
  } else if (info.nNumberOfLinks != 1) {
    refused = "more than one link";
  }
  if (refused != nullptr) {
    ::CloseHandle(file);
    return Fail("open " + path + ": " + refused);
  }
  return AppendFile(reinterpret_cast<intptr_t>(file));
}

void AppendFile::Write(std::string_view bytes) {
  if (handle_ == kClosed) return;
  DWORD written = 0;
  ::WriteFile(AsHandle(handle_), bytes.data(), static_cast<DWORD>(std::min<size_t>(bytes.size(), MAXDWORD)), &written,
              nullptr);
}

void AppendFile::Close() {
  if (handle_ == kClosed) return;
  ::CloseHandle(AsHandle(handle_));
  handle_ = kClosed;
}

Status WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  HANDLE file = ::CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, AttributesFor(mode), nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("open", path, ::GetLastError()));
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(file);
      return std::unexpected(WindowsError("write", path, err));
    }
    bytes.remove_prefix(written);
  }
  if (!::CloseHandle(file)) return std::unexpected(WindowsError("close", path, ::GetLastError()));
  return {};
}

Result<NewFile> NewFile::Create(const std::string& path, unsigned mode) {
  const std::wstring wide = ToWide(path);
  // DeleteFileW removes a link itself, never its target.
  if (!::DeleteFileW(wide.c_str())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(WindowsError("open", path, err));
  }
  // CREATE_NEW fails when anything holds the name meanwhile; the handle is
  // not inheritable (no security attributes).
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              AttributesFor(mode), nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("open", path, ::GetLastError()));
  return NewFile(reinterpret_cast<intptr_t>(file), path);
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
  if (handle_ == kClosed) return std::unexpected(WindowsError("write", path_, ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(AsHandle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(WindowsError("write", path_, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Status NewFile::Close() {
  if (handle_ == kClosed) return {};
  HANDLE file = AsHandle(std::exchange(handle_, kClosed));
  if (!::CloseHandle(file)) return std::unexpected(WindowsError("close", path_, ::GetLastError()));
  return {};
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(WindowsError("rename", from, ::GetLastError()));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Backup semantics let a directory be opened, so that it is named as one
  // rather than refused with "access is denied".
  HANDLE file = ::CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("read", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(file);
    return Fail("read " + path + ": is a directory");
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the end of a pipe
      ::CloseHandle(file);
      return std::unexpected(WindowsError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::CloseHandle(file);
  return bytes;
}

Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(ToWide(path).c_str())) return std::unexpected(WindowsError("remove", path, ::GetLastError()));
  return {};
}

}  // namespace velmo::platform
