#include "logger/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/chrono.h>

#include "platform/directories.h"
#include "platform/paths.h"

namespace velmo::logger {
namespace {

constexpr std::string_view kPrefix = "VELMO-Agent_";
constexpr std::string_view kSuffix = ".log";
constexpr size_t kKeep = 10;

}  // namespace

std::string LogFileName(std::time_t when) {
  return fmt::format("VELMO-Agent_{:%Y%m%d_%H%M%S}.log", fmt::localtime(when));
}

std::string FormatLine(std::time_t when, std::string_view level, std::string_view message) {
  return fmt::format("[{:%Y-%m-%d %H:%M:%S}] [{}] {}\n", fmt::localtime(when), level, message);
}

Logger::Logger(std::string dir, platform::AppendFile file, std::string path)
    : logDir_(std::move(dir)), logFile_(std::move(file)), path_(std::move(path)) {}

Logger::~Logger() { WaitForCleanup(); }

Result<std::unique_ptr<Logger>> Logger::New(const std::string& dir) {
  if (auto made = platform::MakeDirs(dir, 0755); !made) return std::unexpected(made.error());
  const std::string path = platform::JoinPath(dir, LogFileName(std::time(nullptr)));
  auto file = platform::AppendFile::Open(path, 0644);
  if (!file) return std::unexpected(file.error());
  const std::optional<platform::FileIdentity> identity = file->Identity();
  std::unique_ptr<Logger> lg(new Logger(dir, std::move(*file), path));
  lg->pruner_ = std::thread([dir, identity] { Cleanup(dir, identity); });
  return lg;
}

void Logger::Write(std::string_view level, std::string_view message) {
  MutexLock lock(mu_);
  const std::string line = FormatLine(std::time(nullptr), level, message);
  logFile_.Write(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Logger::Close() {
  MutexLock lock(mu_);
  logFile_.Close();
}

void Logger::WaitForCleanup() {
  if (pruner_.joinable()) pruner_.join();
}

void Cleanup(const std::string& dir, const std::optional<platform::FileIdentity>& current) {
  CleanupFiles(dir, kPrefix, kSuffix, current);
}

void CleanupFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                  const std::optional<platform::FileIdentity>& current) {
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  std::vector<std::string> paths;  // every matching file but the current one
  bool sawCurrent = false;
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    if (entry.isDirectory) continue;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      continue;
    }
    std::string path = platform::JoinPath(dir, entry.name);
    if (current && !sawCurrent && platform::IdentityOf(path) == current) {
      sawCurrent = true;
      continue;
    }
    paths.push_back(std::move(path));
  }
  const size_t keep = sawCurrent ? kKeep - 1 : kKeep;
  if (paths.size() <= keep) return;
  std::sort(paths.begin(), paths.end());
  for (size_t i = 0; i < paths.size() - keep; ++i) {
    (void)platform::RemoveFile(paths[i]);
  }
}

}  // namespace velmo::logger
