#include "entry/commands.h"

#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "build_settings.h"
#include "entry/check_catalog_command.h"
#include "entry/run_command.h"
#include "entry/verify_journal_command.h"

namespace velmo::entry {
namespace {

// A subcommand's handler gets the arguments after the subcommand's name and
// returns the process's exit status.
using Handler = int (*)(std::span<const std::string> args);

struct Command {
  std::string_view name;
  std::array<std::string_view, 2> aliases;  // other first arguments that name it; "" for none
  std::string_view synopsis;                // the arguments after the name
  std::string_view help;                    // what it does; may span lines
  std::string_view exitStatus;              // "" when it prints and ends with 0
  Handler handler;
};

int PrintHelp(std::span<const std::string> args);
int PrintVersion(std::span<const std::string> args);

constexpr Command kCommands[] = {
    {"run", {}, kRunSynopsis,
     "Runs one feature without a browser and exits. The API key comes from the environment\n"
     "variable VELMO_API_KEY, never from the command line.",
     "0 the run succeeded, 1 a step failed, 2 usage or input error, 3 the platform refused\n"
     "the key or could not be reached, 4 no such feature, 130 or 143 interrupted",
     &RunFeatureCommand},
    {"check-catalog", {}, kCheckCatalogSynopsis,
     "Reads a catalog (a file, or an http:// or https:// address fetched without an API key)\n"
     "and reports every problem with its JSON path. --fetch also downloads each script and\n"
     "compares its SHA-256 with the catalog's; --json prints one JSON document of findings.",
     "0 no errors (warnings allowed), 1 errors, 2 the catalog cannot be read or a usage error",
     &CheckCatalogCommand},
    {"verify-journal", {}, kVerifyJournalSynopsis,
     "Checks the chain of records of an audit journal and says where it breaks.",
     "0 the chain holds, 1 it breaks, 2 the file cannot be read or a usage error", &VerifyJournalCommand},
    {"help", {"-h", "--help"}, "", "Prints this text.", "", &PrintHelp},
    {"version", {"--version", ""}, "", "Prints the program's version.", "", &PrintVersion},
};

// Writes text with every line after the first indented by indent.
void PrintIndented(std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    fmt::print("{}{}\n", indent, line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

int PrintHelp(std::span<const std::string> /*args*/) {
  fmt::print(
      "VELMO Setup Wizard {}\n"
      "\n"
      "Usage: velmo-setup [COMMAND [ARGUMENTS]]\n"
      "\n"
      "Without a command the wizard starts: it serves the setup page on 127.0.0.1 and opens\n"
      "the browser on it. A first argument that names no command is ignored, as are the\n"
      "arguments after it.\n"
      "Exit status: 0 after \"Finish & close\", 1 when it cannot start or serve, 130 or 143\n"
      "after Ctrl-C or a request to terminate.\n",
      settings::kVersion);
  fmt::print("\nCommands (recognised only as the first argument):\n");
  for (const Command& command : kCommands) {
    std::string names(command.name);
    for (const std::string_view alias : command.aliases) {
      if (!alias.empty()) names += fmt::format(", {}", alias);
    }
    fmt::print("\n  {}{}{}\n", names, command.synopsis.empty() ? "" : " ", command.synopsis);
    PrintIndented(command.help, "      ");
    if (!command.exitStatus.empty()) {
      fmt::print("      Exit status:\n");
      PrintIndented(command.exitStatus, "        ");
    }
  }
  return 0;
}

int PrintVersion(std::span<const std::string> /*args*/) {
  fmt::print("velmo-setup {}\n", settings::kVersion);
  return 0;
}

}  // namespace

std::optional<int> RunCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  for (const Command& command : kCommands) {
    bool named = first == command.name;
    for (const std::string_view alias : command.aliases) named = named || (!alias.empty() && first == alias);
    if (named) return command.handler(std::span<const std::string>(args).subspan(1));
  }
  return std::nullopt;
}

}  // namespace velmo::entry
