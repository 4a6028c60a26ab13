#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace velmo::platform {
namespace {

// The command-line parser of the Microsoft C runtime and CommandLineToArgvW,
// written out from their documented rules, to check that the quoting is undone
// exactly.
std::vector<std::string> ParseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;
  // The program: up to the next white space, or between quotes, no escapes.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    program = std::string(line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  argv.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, "" is one literal quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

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
