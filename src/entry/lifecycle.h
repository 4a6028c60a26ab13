#pragma once

#include "common/error.h"
#include "platform/env.h"

namespace velmo::logger {
class Logger;
}

namespace velmo::entry {

// The program's lifecycle. Makes the scratch directory, listens on 127.0.0.1
// at a port the system picks, prints the banner, writes the one log line,
// opens the browser and serves until the quit endpoint shuts the server down,
// or Ctrl-C, a hang-up or a request to terminate arrives. Either way, runs
// still running are cancelled first (Server::StopRuns) and what is left of
// their children's trees is then ended by force (platform::EndEveryTree); a
// second interrupt does that at once and ends the process. Scratch
// directories left behind by wizards that died are removed first. Returns the
// exit status: 0 after a quit, 130 after Ctrl-C, 129 after SIGHUP, 143 after
// SIGTERM (an interrupt also logs an INFO line saying how the wizard
// stopped); or the error "create temp dir: …", "listen: …" or a serve
// failure. The scratch directory is removed on every way out once it exists.
// lg may be null: the wizard then logs nothing. The temporary directory, the
// scratch directory and the listening socket come from env (tests put a
// failing one in).
[[nodiscard]] Result<int> RunWizard(logger::Logger* lg, platform::Env& env = platform::Env::Default());

}  // namespace velmo::entry
