#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::journal {

// Where a journal's chain breaks: the line (from 1) and why.
struct ChainBreak {
  size_t line = 0;
  std::string reason;
};

// Checks a journal's text record by record: each line a JSON object ending in
// a line feed, "seq" its line number, the first a "journal-start" whose
// "prev" is its "journalId", every later one's "prev" the SHA-256 of the line
// before it (line feed included). The first break, or none; records counts
// the lines that held.
std::optional<ChainBreak> VerifyChain(std::string_view text, size_t* records = nullptr);

// The lower-case hex SHA-256 of a line as written, line feed included.
std::string LineHash(std::string_view line);

}  // namespace velmo::journal
