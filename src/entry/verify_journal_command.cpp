#include "entry/verify_journal_command.h"

#include <cstdio>

namespace velmo::entry {

int VerifyJournalCommand(std::span<const std::string> /*args*/) {
  std::fputs("velmo-setup verify-journal: not available in this build\n", stderr);
  return 2;
}

}  // namespace velmo::entry
