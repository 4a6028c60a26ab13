#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmo::platform {

// The name of the mark in an owned directory (see OwnedDir).
inline constexpr const char* kOwnerMark = ".velmo-owner";

// A directory that this process makes and owns for as long as it runs: the
// mark file kOwnerMark inside it is held (POSIX: locked with flock; Windows:
// open without sharing) until the process ends, however it ends, so every
// other process of the user can tell that its owner still runs. The mark
// appears already held, so there is no moment at which a live directory
// looks abandoned. Movable; destroying it lets the mark go but removes
// nothing (see Remove).
class OwnedDir {
 public:
  // Makes a new directory in parent named prefix and a random decimal number
  // (MakeUniqueDir) and marks it. Fails with "mkdir <path>: <cause>", or with
  // "open <mark path>: <cause>" when the mark cannot be made (the directory
  // is then removed again).
  [[nodiscard]] static Result<OwnedDir> Make(const std::string& parent, const std::string& prefix, unsigned mode);

  OwnedDir() = default;
  OwnedDir(OwnedDir&& other) noexcept;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir();

  const std::string& Path() const { return path_; }

  // Lets the mark go and removes the directory with everything in it.
  // Failures are ignored.
  void Remove();

 private:
  std::string path_;
  intptr_t mark_ = -1;  // a descriptor or a HANDLE
};

// Removes, with everything in them, the directories in parent that owners
// which no longer run left behind, and returns their paths. A directory is
// removed only when all of these hold: its name is prefix followed by
// decimal digits; it is a directory itself, not a link to one (nor, on
// Windows, any reparse point); it belongs to this process's user; it holds a
// mark (a regular file, not a link, of the same user); and no process holds
// that mark. Links are never followed and nothing else is touched; a
// directory without a mark (its owner may be starting) stays.
std::vector<std::string> RemoveAbandonedDirs(const std::string& parent, const std::string& prefix);

}  // namespace velmo::platform
