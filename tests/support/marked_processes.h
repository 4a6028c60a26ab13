#pragma once

// Finding the processes a test's script started, wherever they went: the
// script exports VELMO_TEST_MARK with a value of the test's own, which every
// process it starts inherits, and the test looks for it in /proc (Linux).

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// A mark no other test shares, digits only.
inline std::string NewTestMark() {
  static std::atomic<int> count{0};
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + std::to_string(++count);
}

// Whether a NUL-separated list (an environment or a command line) holds item.
inline bool ListHolds(const std::string& list, const std::string& item) {
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, end - at, item) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A file's bytes; empty when it cannot be read. A process that ends while
// its /proc files are read makes the read fail (ESRCH), which libstdc++'s
// file buffer reports by throwing from the iterator.
inline std::string ReadWhole(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The running processes (zombies left out) whose environment holds
// VELMO_TEST_MARK=mark, or whose command line has the argument "300.<mark>"
// (a process that cleared its environment); empty where /proc is missing.
inline std::vector<int> MarkedProcesses(const std::string& mark) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!ListHolds(ReadWhole(dir.path() / "environ"), "VELMO_TEST_MARK=" + mark) &&
        !ListHolds(ReadWhole(dir.path() / "cmdline"), "300." + mark)) {
      continue;
    }
    const std::string stat = ReadWhole(dir.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// Waits at most limit for every marked process to be gone; what is left.
// A process in the middle of exec reads as unmarked for an instant, so none
// are left only when two looks 50 ms apart both find none.
inline std::vector<int> MarkedProcessesLeftAfter(const std::string& mark, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<int> left = MarkedProcesses(mark);
  bool emptyBefore = false;
  while ((!left.empty() || !emptyBefore) && std::chrono::steady_clock::now() < end) {
    emptyBefore = left.empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = MarkedProcesses(mark);
  }
  return left;
}

// How many marked processes EscapingProcessesScript leaves running.
inline constexpr size_t kEscapingProcesses = 5;

// A bash fragment that starts processes that leave the script's tree in the
// ways a cancel must still reach, each with the pipes closed: one in a
// session of its own (setsid); a double-forked bash that ignores SIGTERM
// (started as a program, so that the mark is in its environment: an exported
// variable reaches only programs started afterwards) with its child, which
// ignores SIGTERM too; one under nohup; and one that clears its environment
// but stays in the script's group. Each would live 300 s. Then it prints
// "escaped".
inline std::string EscapingProcessesScript(const std::string& mark) {
  return "export VELMO_TEST_MARK='" + mark +
         "'\n"
         "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
         "( ( exec bash -c 'trap \"\" TERM; sleep 300 & wait' </dev/null >/dev/null 2>&1 ) & )\n"
         "nohup sleep 300 </dev/null >/dev/null 2>&1 &\n"
         "env -i sleep 300." + mark + " </dev/null >/dev/null 2>&1 &\n"
         "echo escaped\n";
}

}  // namespace velmo::testing
