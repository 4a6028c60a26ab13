#pragma once

#include <optional>
#include <string>

namespace velmo::platform {

// Forgets the last socket error of the calling thread, so that a failure
// seen afterwards can be told from an old one.
void ClearSocketError();

// The system's own text for the last socket error of the calling thread
// (strerror on POSIX, as it words it; the system message on Windows); none
// when no error has been recorded since ClearSocketError.
std::optional<std::string> LastSocketError();

}  // namespace velmo::platform
