#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/directories.h"
#include "platform/environment.h"

namespace velmo::testing {

// Sets an environment variable for the life of the object (nullopt: removes
// it), then restores the value it had before. Tests run one at a time, so the
// change is seen by nothing but the test that made it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(platform::GetEnv(name_)) {
    Apply(value);
  }
  ~ScopedEnv() {
    try {
      Apply(saved_);
    } catch (...) {
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    const velmo::Status done = value ? platform::SetEnv(name_, *value) : platform::UnsetEnv(name_);
    if (!done) throw std::runtime_error(done.error().message);
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// Makes path the working directory for the life of the object, then goes back.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path) {
    auto current = platform::WorkingDirectory();
    if (!current) throw std::runtime_error(current.error().message);
    saved_ = *current;
    if (auto changed = platform::SetWorkingDirectory(path); !changed) throw std::runtime_error(changed.error().message);
  }
  ~ScopedWorkingDir() { (void)platform::SetWorkingDirectory(saved_); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string saved_;
};

}  // namespace velmo::testing
