#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/mutex.h"
#include "platform/files.h"

namespace velmo::logger {

// The program's log: one file per start, named "VELMO-Agent_YYYYMMDD_HHMMSS.log"
// in the directory given to New. Every line, "[YYYY-MM-DD HH:MM:SS] [LEVEL] message",
// goes straight to the file and is echoed on standard output. When a log is
// created, older log files in the same directory are pruned so that the ten
// newest remain.
//
// Write and Close may be called from any thread.
class Logger {
 public:
  // Creates the directory (and missing parents, mode 0755), opens the file for
  // appending (mode 0644) and starts pruning old logs on a thread of its own.
  // Errors are the file layer's, without a prefix; no pruning starts then.
  [[nodiscard]] static Result<std::unique_ptr<Logger>> New(const std::string& dir);

  ~Logger();  // waits for the pruning to end
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Write("INFO", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Write("WARN", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Write("ERROR", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Success(fmt::format_string<Args...> format, Args&&... args) {
    Write("SUCCESS", fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one line with the level word: to the file while it is open, and to
  // standard output always.
  void Write(std::string_view level, std::string_view message) EXCLUDES(mu_);

  // Closes the file; later lines are only echoed. Safe to call more than once.
  void Close() EXCLUDES(mu_);

  const std::string& Path() const { return path_; }

  // Blocks until the pruning started by New has finished (for tests).
  void WaitForCleanup();

 private:
  Logger(std::string dir, platform::AppendFile file, std::string path);

  Mutex mu_;
  const std::string logDir_;
  platform::AppendFile logFile_ GUARDED_BY(mu_);
  const std::string path_;
  std::thread pruner_;
};

// Removes the oldest log files in dir so that the ten newest remain: regular
// entries whose names start with "VELMO-Agent_" and end with ".log", compared
// byte for byte, ordered by full path. The file with the identity current
// (the log just opened) is never removed, wherever its name sorts (another
// user may plant names that sort after it), and counts among the ten.
// Failures are ignored.
void Cleanup(const std::string& dir, const std::optional<platform::FileIdentity>& current = std::nullopt);

// The same pruning for files whose names start with prefix and end with
// suffix (the audit journal shares it): the ten newest remain.
void CleanupFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                  const std::optional<platform::FileIdentity>& current);

// "VELMO-Agent_YYYYMMDD_HHMMSS.log" for a local time.
std::string LogFileName(std::time_t when);

// "[YYYY-MM-DD HH:MM:SS] [level] message\n" for a local time.
std::string FormatLine(std::time_t when, std::string_view level, std::string_view message);

}  // namespace velmo::logger
