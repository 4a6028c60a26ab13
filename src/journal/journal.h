#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/mutex.h"
#include "platform/files.h"

namespace velmo::journal {

// A record's members in the order they are written.
using Record = nlohmann::ordered_json;

// The audit journal of one start of the program: JSON Lines records in
// "VELMO-Journal_YYYYMMDD_HHMMSS.jsonl" beside the log (mode 600, opened with
// the log's care, the ten newest kept). Every record begins with "seq" (1 for
// the first line), "type", "at" (UTC, RFC 3339 with milliseconds) and "prev":
// the SHA-256 (lower-case hex) of the previous line, line feed included; the
// first record, "journal-start", carries the journal's random id there (and
// as "journalId"). So a removed or moved line breaks the chain at that line
// (its "seq"), and an edited one at the next line (its "prev"). Each record
// is written with one system call before Append returns; the lock makes the
// records of runs that go on at once follow each other whole. Append may be
// called from any thread.
class Journal {
 public:
  // Creates the journal in dir (a name already taken gets "_2", "_3", …) and
  // writes its "journal-start" record with the program's version, the user
  // and the host; prunes older journals on this thread. Errors are the file
  // layer's.
  [[nodiscard]] static Result<std::unique_ptr<Journal>> Open(const std::string& dir);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends a record of this type with these members after the chain's.
  void Append(std::string_view type, const Record& members) EXCLUDES(mu_);

  const std::string& Path() const { return path_; }
  const std::string& Id() const { return id_; }

 private:
  Journal(platform::AppendFile file, std::string path, std::string id);

  const std::string path_;
  const std::string id_;
  Mutex mu_;
  platform::AppendFile file_ GUARDED_BY(mu_);
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::string prev_ GUARDED_BY(mu_);  // the hash of the last line, or the id before the first
};

// "VELMO-Journal_YYYYMMDD_HHMMSS.jsonl" for a local time.
std::string JournalFileName(std::time_t when);

// The lines of a journal that belong to one run (their "runId"), each with its
// line feed, in order: for the page's run log.
std::string RunRecords(std::string_view journal, std::string_view runId);

}  // namespace velmo::journal
