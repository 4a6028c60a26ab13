#pragma once

#include <string>
#include <vector>

namespace velmo::platform {

// The program's command-line arguments after its own name, in UTF-8. POSIX
// systems: argv as it is. Windows: the process's UTF-16 command line, split
// by ParseWindowsCommandLine (command_line.h) and converted; argv would hold
// the arguments in the ANSI code page and lose what that cannot represent (a
// file name in another script), so argc and argv are not read there.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace velmo::platform
