#include "entry/verify_journal_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "journal/verify.h"
#include "platform/files.h"

namespace velmo::entry {
namespace {

constexpr int kChainHolds = 0;
constexpr int kChainBreaks = 1;
constexpr int kCannotRead = 2;

}  // namespace

int VerifyJournalCommand(std::span<const std::string> args) {
  if (args.size() != 1 || args.front().empty() || args.front().starts_with("-")) {
    fmt::print(stderr, "verify-journal: name one journal file\nusage: velmo-setup verify-journal {}\n",
               kVerifyJournalSynopsis);
    return kCannotRead;
  }
  const std::string& path = args.front();
  auto text = platform::ReadWholeFile(path);
  if (!text) {
    fmt::print(stderr, "verify-journal: {}\n", text.error().message);
    return kCannotRead;
  }
  size_t records = 0;
  if (const auto broken = journal::VerifyChain(*text, &records)) {
    fmt::print("{}: the chain breaks at line {}: {} ({} record{} before it hold)\n", path, broken->line,
               broken->reason, records, records == 1 ? "" : "s");
    return kChainBreaks;
  }
  fmt::print("{}: the chain holds ({} record{})\n", path, records, records == 1 ? "" : "s");
  return kChainHolds;
}

}  // namespace velmo::entry
