#include "steps/bash_arguments.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "process/runner.h"
#include "support/os.h"
#include "support/wizard_process.h"

namespace velmo::steps {
namespace {

// What bash 3.2 (macOS's /bin/bash) does not have, each with the version
// that brought it.
struct NewerFeature {
  const char* pattern;
  const char* what;
};
const NewerFeature kNewerThanBash32[] = {
    {R"(\bmapfile\b|\breadarray\b)", "mapfile/readarray (4.0; -d 4.4)"},
    {R"(\b(declare|local|typeset)\s+-[a-zA-Z]*[AnglLuU])", "declare -A/-n/-g/-l/-u (4.0-4.3)"},
    {R"(\$\{[^}]*(\^|,|@[QEPAKaUuLk])[^}]*\})", "case changes and @ transformations in expansions (4.0, 4.4)"},
    {R"(\bcoproc\b)", "coproc (4.0)"},
    {R"(\|&|&>>)", "|& and &>> (4.0)"},
    {R"(;;&|;&)", "case fall-through ;& ;;& (4.0)"},
    {R"(\{[A-Za-z_][A-Za-z0-9_]*\}[<>])", "{fd} redirections (4.1)"},
    {R"(\bBASHPID\b|\bEPOCH(SECONDS|REALTIME)\b|\bSRANDOM\b|\bBASH_ARGV0\b)", "newer variables (4.0-5.1)"},
    {R"(\bwait\s+-[a-z]*[nfp])", "wait -n/-f/-p (4.3-5.1)"},
    {R"(\bread\s+(-[a-zA-Z]+\s+)*-[a-zA-Z]*[Ni])", "read -N/-i (4.0, 4.1)"},
    {R"(\[\[?\s+-v\b|\btest\s+-v\b)", "-v tests (4.2)"},
    {R"(\[-[0-9])", "negative subscripts (4.3)"},
    {R"(\bshopt\b)", "shell options beyond 3.2's (globstar, lastpipe, …)"},
    {R"(%\()", "printf time formats (4.2)"},
};

TEST(BashArgumentsTest, PreambleUsesNothingNewerThanBash32) {
  const std::string preamble(kBashPreamble);
  for (const auto& feature : kNewerThanBash32) {
    EXPECT_FALSE(std::regex_search(preamble, std::regex(feature.pattern))) << feature.what << " in:\n" << preamble;
  }
  // The checks do catch the preamble this one replaced.
  const std::string older = "mapfile -d '' -t VELMO_ARGS < \"$1\" || exit 126\n";
  EXPECT_TRUE(std::regex_search(older, std::regex(kNewerThanBash32[0].pattern)));
}

TEST(BashArgumentsTest, EncodingEndsEachArgumentWithANulByte) {
  using namespace std::string_literals;
  EXPECT_EQ(EncodeBashArguments({}), "");
  EXPECT_EQ(EncodeBashArguments({""}), "\0"s);
  EXPECT_EQ(EncodeBashArguments({"a b", "", "c"}), "a b\0\0c\0"s);
  EXPECT_EQ(EncodeBashArguments({"cut\0here"s, "next"}), "cut\0next\0"s);
}

// The preamble run by the system's bash: every argument arrives whole, the
// file goes before the script runs, and nothing of the preamble is left in
// the script's variables.
TEST(BashArgumentsTest, ScriptGetsEachArgumentUnchangedAndTheFileIsGone) {
  VELMO_SKIP_ON_WINDOWS("runs bash");
  testing::ScopedTempDir dir;
  const std::string script = platform::JoinPath(dir.Path(), "s.sh");
  const std::string argsFile = platform::JoinPath(dir.Path(), "s.args");
  ASSERT_TRUE(platform::WriteWholeFile(script,
                                       "echo \"count=$# zero=${0##*/} source=${BASH_SOURCE[0]##*/}\"\n"
                                       "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                                       "echo \"left=${VELMO_ARGS-unset},${VELMO_ARG-unset}\"\n",
                                       0600));
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "[]\n"},
      {{"", ""}, "[]\n[]\n"},
      {{"two words", " lead", "trail "}, "[two words]\n[ lead]\n[trail ]\n"},
      {{"-n", "-e", "--"}, "[-n]\n[-e]\n[--]\n"},
      {{"line\nbreak", "tab\there", "back\\slash"}, "[line\nbreak]\n[tab\there]\n[back\\slash]\n"},
      {{"*", "$HOME", "$(echo no)", "'\"`"}, "[*]\n[$HOME]\n[$(echo no)]\n['\"`]\n"},
      {{std::string(70000, 'v')}, "[" + std::string(70000, 'v') + "]\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteWholeFile(argsFile, EncodeBashArguments(c.args), 0600));
    std::string output;
    const Status status = process::RunProgram("bash", {"-c", std::string(kBashPreamble), script, argsFile},
                                              [&output](std::string_view line, LinePiece) { output.append(line).append("\n"); });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(output, "count=" + std::to_string(c.args.size()) + " zero=s.sh source=s.sh\n" + c.printed +
                          "left=unset,unset\n")
        << (c.args.empty() ? "(none)" : c.args[0].substr(0, 40));
    EXPECT_FALSE(platform::RemoveFile(argsFile).has_value()) << "the argument file was left behind";
  }

  // No argument file: bash ends with 126 before the script runs.
  std::string output;
  const Status missing = process::RunProgram("bash", {"-c", std::string(kBashPreamble), script, argsFile},
                                             [&output](std::string_view line, LinePiece) { output.append(line).append("\n"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exit status 126");
  EXPECT_EQ(output.find("count="), std::string::npos) << output;
}

}  // namespace
}  // namespace velmo::steps
