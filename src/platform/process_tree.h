#pragma once

// Internal to the platform layer: finding the processes of a child's tree
// (see ChildProcess in process.h). The pure parts are compiled on every
// system so that they are tested everywhere; the scan of the system's
// processes is POSIX only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

// One process as a scan saw it.
struct ProcessEntry {
  int64_t pid = 0;
  int64_t parent = 0;
  int64_t group = 0;
  bool ended = false;   // a zombie: it has ended and only waits to be waited for
  bool marked = false;  // its environment carries the tree's tracking id
};

// Whether an environment block ("NAME=value" entries, each ended by a NUL
// byte, as /proc/<pid>/environ holds it) carries trackingId in kTreeVariable:
// as one of the blank-separated words of its value.
bool CarriesTrackingId(std::string_view environment, std::string_view trackingId);

// The value kTreeVariable takes in a child's environment: the inherited list
// with trackingId appended.
std::string AppendTrackingId(std::string_view inherited, std::string_view trackingId);

// The processes of the tree of the child root, from a scan: root itself, the
// members of its process group, the marked processes, and the descendants of
// all these; self (this process) never. Ended processes are left out. In
// ascending order of pid.
std::vector<int64_t> TreeMembers(const std::vector<ProcessEntry>& processes, int64_t root, int64_t self);

#ifndef _WIN32
// The processes this user can see (on Linux every process, on macOS the
// user's own; the caller's included), each marked when its environment
// carries trackingId. Processes that vanish during the scan are left out; an
// environment that cannot be read (another user's, or one that made itself
// undumpable) counts as unmarked.
std::vector<ProcessEntry> ScanProcesses(std::string_view trackingId);
#endif

}  // namespace velmo::platform
