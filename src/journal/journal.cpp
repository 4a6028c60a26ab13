#include "journal/journal.h"

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "build_settings.h"
#include "journal/verify.h"
#include "logger/logger.h"
#include "platform/crypto.h"
#include "platform/directories.h"
#include "platform/identity.h"
#include "platform/paths.h"

namespace velmo::journal {
namespace {

constexpr std::string_view kPrefix = "VELMO-Journal_";
constexpr std::string_view kSuffix = ".jsonl";

// Now in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), millis);
}

}  // namespace

std::string JournalFileName(std::time_t when) {
  return fmt::format("{}{:%Y%m%d_%H%M%S}{}", kPrefix, fmt::localtime(when), kSuffix);
}

Journal::Journal(platform::AppendFile file, std::string path, std::string id)
    : path_(std::move(path)), id_(std::move(id)), file_(std::move(file)), prev_(id_) {}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir) {
  if (auto made = platform::MakeDirs(dir, 0755); !made) return std::unexpected(made.error());
  std::array<uint8_t, 16> random{};
  if (auto filled = platform::RandomBytes(random); !filled) return Wrap("journal id", filled.error());
  const std::string name = JournalFileName(std::time(nullptr));
  std::string path = platform::JoinPath(dir, name);
  // Two starts in one second each keep a chain of their own.
  for (int n = 2; platform::IdentityOf(path) && n < 100; ++n) {
    path = platform::JoinPath(dir, fmt::format("{}_{}{}", name.substr(0, name.size() - kSuffix.size()), n, kSuffix));
  }
  auto file = platform::AppendFile::Open(path, 0600);
  if (!file) return std::unexpected(file.error());
  const auto identity = file->Identity();
  std::unique_ptr<Journal> journal(new Journal(std::move(*file), path, platform::HexLower(random)));
  journal->Append("journal-start", Record{{"journalId", journal->id_},
                                          {"version", settings::kVersion},
                                          {"user", platform::UserName()},
                                          {"host", platform::HostName()}});
  logger::CleanupFiles(dir, kPrefix, kSuffix, identity);
  return journal;
}

void Journal::Append(std::string_view type, const Record& members) {
  MutexLock lock(mu_);
  Record record{{"seq", seq_ + 1}, {"type", std::string(type)}, {"at", Timestamp()}, {"prev", prev_}};
  for (const auto& [key, value] : members.items()) record[key] = value;
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  file_.Write(line);
  ++seq_;
  prev_ = LineHash(line);
}

std::string RunRecords(std::string_view journal, std::string_view runId) {
  std::string out;
  size_t start = 0;
  while (start < journal.size()) {
    const size_t end = journal.find('\n', start);
    if (end == std::string_view::npos) break;  // a record cut short by a crash
    const std::string_view line = journal.substr(start, end + 1 - start);
    start = end + 1;
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    const auto it = record.find("runId");
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == runId) out.append(line);
  }
  return out;
}

}  // namespace velmo::journal
