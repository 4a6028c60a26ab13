#include <windows.h>

#include "platform/arguments.h"
#include "platform/command_line.h"
#include "platform/windows_error.h"

namespace velmo::platform {

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args = ParseWindowsCommandLine(ToUtf8(::GetCommandLineW()));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace velmo::platform
