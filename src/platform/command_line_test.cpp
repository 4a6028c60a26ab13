#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace velmo::platform {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "C:\\ps\\pwsh.exe"},
      {{"-NoProfile", "-File", "C:\\T\\s-wrapper.ps1"}, "C:\\ps\\pwsh.exe -NoProfile -File C:\\T\\s-wrapper.ps1"},
      {{""}, "C:\\ps\\pwsh.exe \"\""},
      {{"two words"}, "C:\\ps\\pwsh.exe \"two words\""},
      {{"a\"b"}, "C:\\ps\\pwsh.exe \"a\\\"b\""},
      {{"a\\\"b"}, "C:\\ps\\pwsh.exe \"a\\\\\\\"b\""},
      {{"C:\\dir with space\\"}, "C:\\ps\\pwsh.exe \"C:\\dir with space\\\\\""},
      {{"C:\\plain\\"}, "C:\\ps\\pwsh.exe C:\\plain\\"},
      {{"tab\there"}, "C:\\ps\\pwsh.exe \"tab\there\""},
      {{"line\nbreak"}, "C:\\ps\\pwsh.exe \"line\nbreak\""},
      {{"O'Brien", "caf\xc3\xa9"}, "C:\\ps\\pwsh.exe O'Brien caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildWindowsCommandLine("C:\\ps\\pwsh.exe", c.args), c.want);
  }
  EXPECT_EQ(BuildWindowsCommandLine("C:\\Program Files\\PowerShell\\7\\pwsh.exe", {"-NoProfile"}),
            "\"C:\\Program Files\\PowerShell\\7\\pwsh.exe\" -NoProfile");
}

TEST(WindowsCommandLineTest, ParserFollowsTheDocumentedRules) {
  const struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"p.exe", {"p.exe"}},
      {"\"C:\\Program Files\\p.exe\"x y", {"C:\\Program Files\\p.exe", "x", "y"}},
      {"C:\\a\\p.exe  \t one\ttwo  ", {"C:\\a\\p.exe", "one", "two"}},
      {"p \"\"", {"p", ""}},
      {"p \"a b\" c\"d e\"f", {"p", "a b", "cd ef"}},
      {"p a\\\\b \\\\server\\share\\", {"p", "a\\\\b", "\\\\server\\share\\"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p caf\xC3\xA9 \"\xE2\x86\x92 x\"", {"p", "caf\xC3\xA9", "\xE2\x86\x92 x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWindowsCommandLine(c.line), c.want) << c.line;
  }
}

TEST(WindowsCommandLineTest, ParserGetsEveryArgumentBackUnchanged) {
  std::vector<std::vector<std::string>> lists = {
      {"", "", ""},
      {"\\", "\\\\", "\\\"", "\"\\", "\"\"", "\"", " ", "\t"},
      {"a b\\", "a\\\\b c", "end\\\\", "\\\\\"x\\\\\"", "$env:PATH; rm -r", "%PATH%", "^&|<>"},
  };
  std::mt19937 random(7);
  const char alphabet[] = {'a', ' ', '\t', '\\', '"', '\n', '\''};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> args(1 + random() % 4);
    for (auto& arg : args) {
      arg.resize(random() % 8);
      for (char& c : arg) c = alphabet[random() % sizeof alphabet];
    }
    lists.push_back(args);
  }
  for (const std::string program : {"C:\\Program Files\\pwsh.exe", "C:\\bash.exe"}) {
    for (const auto& args : lists) {
      const std::string line = BuildWindowsCommandLine(program, args);
      std::vector<std::string> want = {program};
      want.insert(want.end(), args.begin(), args.end());
      ASSERT_EQ(ParseWindowsCommandLine(line), want) << "command line: " << line;
    }
  }
}

}  // namespace
}  // namespace velmo::platform
