#include "support/scoped_temp_dir.h"

#include <stdexcept>

#include "platform/directories.h"
#include "platform/temp_dir.h"

namespace velmo::testing {

ScopedTempDir::ScopedTempDir() {
  auto made = platform::MakeUniqueDir(platform::TempDir(), "velmo-test-", 0700);
  if (!made) throw std::runtime_error("cannot make a temporary directory: " + made.error().message);
  path_ = *made;
}

ScopedTempDir::~ScopedTempDir() { platform::RemoveTree(path_); }

}  // namespace velmo::testing
