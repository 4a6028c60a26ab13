#include <windows.h>

#include <aclapi.h>

#include <string_view>
#include <vector>

#include "platform/directories.h"
#include "platform/owned_dir.h"
#include "platform/paths.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

bool IsDecimal(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// One piece of information about this process's access token (TokenUser or
// TokenOwner), or an empty buffer.
std::vector<char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
  ::CloseHandle(token);
  return buffer;
}

// Whether the path's owner is this process's user, or the owner that this
// process gives what it makes (an elevated administrator's files belong to
// the Administrators group).
bool OwnedByThisUser(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool same = false;
  const std::vector<char> user = TokenInformation(TokenUser);
  if (!user.empty()) same = ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) != FALSE;
  if (!same) {
    const std::vector<char> defaultOwner = TokenInformation(TokenOwner);
    if (!defaultOwner.empty()) {
      same = ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner) != FALSE;
    }
  }
  ::LocalFree(descriptor);
  return same;
}

// A directory itself, not a link or any other reparse point.
bool IsPlainDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool IsAbandoned(const std::string& path) {
  const std::wstring dir = ToWide(path);
  if (!IsPlainDirectory(dir) || !OwnedByThisUser(dir)) return false;
  const std::wstring mark = ToWide(JoinPath(path, kOwnerMark));
  const DWORD attributes = ::GetFileAttributesW(mark.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || !OwnedByThisUser(mark)) {
    return false;
  }
  // The owner holds the mark open without sharing it for reading while it
  // runs; the system closes it when the owner ends, however it ends.
  HANDLE handle = ::CreateFileW(mark.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

}  // namespace

Result<OwnedDir> OwnedDir::Make(const std::string& parent, const std::string& prefix, unsigned mode) {
  auto made = MakeUniqueDir(parent, prefix, mode);
  if (!made) return std::unexpected(made.error());
  OwnedDir owned;
  owned.path_ = *made;
  // Created already open and unshared (but for its removal): there is no
  // moment at which the mark exists and is not held.
  const std::string markPath = JoinPath(*made, kOwnerMark);
  HANDLE handle = ::CreateFileW(ToWide(markPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    RemoveTree(*made);
    return std::unexpected(WindowsError("open", markPath, err));
  }
  owned.mark_ = reinterpret_cast<intptr_t>(handle);
  return owned;
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept : path_(std::move(other.path_)), mark_(other.mark_) {
  other.mark_ = -1;
}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    if (mark_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(mark_));
    path_ = std::move(other.path_);
    mark_ = other.mark_;
    other.mark_ = -1;
  }
  return *this;
}

OwnedDir::~OwnedDir() {
  if (mark_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(mark_));
}

void OwnedDir::Remove() {
  if (mark_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(mark_));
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
    if (!IsAbandoned(path)) continue;
    RemoveTree(path);
    removed.push_back(path);
  }
  return removed;
}

}  // namespace velmo::platform
