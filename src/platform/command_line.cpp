#include "platform/command_line.h"

namespace velmo::platform {

void AppendWindowsArgument(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them: then each
    // is doubled, and the quote gets one more.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: trailing backslashes are doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
}

std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // The program name is read up to the next quote or white space, with no
  // escapes: quoting is enough.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const auto& arg : args) {
    line += ' ';
    AppendWindowsArgument(line, arg);
  }
  return line;
}

}  // namespace velmo::platform
