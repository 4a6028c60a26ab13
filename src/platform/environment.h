#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace velmo::platform {

// The value of an environment variable of this process; nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

// Sets or removes a variable of this process's environment, which children
// started afterwards inherit. Not safe while other threads read the
// environment: for start-up code and tests.
[[nodiscard]] Status SetEnv(const std::string& name, const std::string& value);
[[nodiscard]] Status UnsetEnv(const std::string& name);

}  // namespace velmo::platform
