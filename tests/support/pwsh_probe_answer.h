#pragma once

// A PowerShell stand-in for the pre-flight probe of the machine.

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/os.h"

namespace velmo::testing {

// Puts a stand-in for PowerShell into dir under the name pwsh that answers a
// probe (PowerShell started with -EncodedCommand) with the given lines, or
// never answers when there are none. On Windows the pwsh_standin helper reads
// them from pwsh.answer beside it.
inline bool InstallPwshProbeAnswer(const std::string& dir, const std::optional<std::string>& lines) {
#ifdef VELMO_TEST_HELPER_DIR
  return InstallPwshStandIn(dir, "") &&
         platform::WriteWholeFile(platform::JoinPath(dir, "pwsh.answer"), lines.value_or("hang"), 0644).has_value();
#else
  return InstallPwshStandIn(dir, lines ? "#!/bin/bash\ncat <<'END-OF-ANSWER'\n" + *lines + "END-OF-ANSWER\n"
                                       : std::string("#!/bin/bash\nexec sleep 60\n"));
#endif
}

}  // namespace velmo::testing
