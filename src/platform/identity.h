#pragma once

#include <string>

namespace velmo::platform {

// Who runs the program and where, for audit records: the name of the user the
// process runs as and the machine's host name, each "" when the system does
// not say.
std::string UserName();
std::string HostName();

}  // namespace velmo::platform
