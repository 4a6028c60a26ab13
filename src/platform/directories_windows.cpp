#include <windows.h>

#include <random>

#include "platform/directories.h"
#include "platform/paths.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(ToWide(path).c_str()); }

// Removes one path: a directory with everything in it, a link to a directory
// (the link only), or a file, read-only ones included. Failures are ignored.
void RemovePath(const std::string& path) {
  const std::wstring wide = ToWide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(wide.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (auto entries = ListDir(path)) {
      for (const auto& entry : *entries) RemovePath(JoinPath(path, entry.name));
    }
  }
  ::RemoveDirectoryW(wide.c_str());
}

}  // namespace

Status MakeDirs(const std::string& path, unsigned /*mode: Windows has no permission bits*/) {
  const DWORD attributes = Attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(WindowsError("mkdir", path, ERROR_ALREADY_EXISTS));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsSeparator(trimmed.back())) trimmed.pop_back();
  // Make the parent first, unless it is a root ("C:", "\", "\\server\share").
  size_t cut = trimmed.size();
  while (cut > 0 && !IsSeparator(trimmed[cut - 1])) --cut;
  if (cut > 1) {
    const std::string parent = trimmed.substr(0, cut - 1);
    const bool isRoot = parent.size() == 2 && parent[1] == ':';
    if (!isRoot && !parent.empty() && !(parent.size() <= 2 && IsSeparator(parent[0]))) {
      if (auto made = MakeDirs(parent, 0); !made) return made;
    }
  }
  if (!::CreateDirectoryW(ToWide(trimmed).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && IsDirectory(trimmed)) return {};
    return std::unexpected(WindowsError("mkdir", trimmed, err));
  }
  return {};
}

Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix, unsigned /*mode*/) {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<uint32_t> number;
  for (int attempt = 0;; ++attempt) {
    const std::string path = JoinPath(parent, prefix + std::to_string(number(generator)));
    if (::CreateDirectoryW(ToWide(path).c_str(), nullptr)) return path;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS || attempt >= 10000) return std::unexpected(WindowsError("mkdir", path, err));
  }
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  RemovePath(path);
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(ToWide(JoinPath(path, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("open", path, ::GetLastError()));
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // A link to a directory counts as a directory entry but is never entered
    // by RemoveTree.
    entries.push_back(DirEntry{ToUtf8(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return entries;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::string> WorkingDirectory() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::unexpected(WindowsError("getcwd", "", ::GetLastError()));
  std::wstring buffer(size, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return std::unexpected(WindowsError("getcwd", "", ::GetLastError()));
  buffer.resize(n);
  return ToUtf8(buffer);
}

Status SetWorkingDirectory(const std::string& path) {
  if (!::SetCurrentDirectoryW(ToWide(path).c_str())) {
    return std::unexpected(WindowsError("chdir", path, ::GetLastError()));
  }
  return {};
}

}  // namespace velmo::platform
