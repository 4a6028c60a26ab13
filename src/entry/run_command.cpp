#include "entry/run_command.h"

#include <cstdio>

namespace velmo::entry {

int RunFeatureCommand(std::span<const std::string> /*args*/) {
  std::fputs("velmo-setup run: not available in this build\n", stderr);
  return 2;
}

}  // namespace velmo::entry
