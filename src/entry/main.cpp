// VELMO Setup Wizard: a console program that serves the setup page on a
// loopback port until the operator finishes, or runs the subcommand that its
// first argument names.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "entry/commands.h"
#include "entry/lifecycle.h"
#include "logger/logger.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/temp_dir.h"

int main(int argc, char** argv) {
  velmo::platform::UseBinaryConsoleOutput();
  if (const auto status = velmo::entry::RunCommand(velmo::platform::ProgramArguments(argc, argv))) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Like the wizard below: a download leaves the transfer thread running.
    std::_Exit(*status);
  }
  // The log is optional: without it the wizard runs all the same.
  std::unique_ptr<velmo::logger::Logger> lg;
  if (auto created = velmo::logger::Logger::New(velmo::platform::TempDir())) lg = std::move(*created);

  const velmo::Result<int> served = velmo::entry::RunWizard(lg.get());
  if (!served) {
    std::fprintf(stderr, "VELMO Setup Wizard failed: %s\n", served.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (lg) lg->Close();
  std::fflush(stdout);
  // Run tasks, step reports and reader threads may still be going; the
  // process ends without running static destructors underneath them. The
  // status is 0 after a quit, 129, 130 or 143 after an interrupt.
  std::_Exit(*served);
}
