#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

// The Windows command line that hands program and args to a child one by one,
// unchanged, under the standard parsing rules of CommandLineToArgvW and the C
// runtime:
//  - the program comes first, in double quotes when it holds a blank or a tab
//    or is empty (a program path cannot hold a double quote);
//  - each argument follows after one blank; one that is empty or holds a
//    blank, tab, line feed, vertical tab or double quote is put in double
//    quotes, with every double quote escaped by a backslash and the
//    backslashes right before a double quote (or before the closing quote)
//    doubled; any other argument is written as it is.
// Works on UTF-8 text: only ASCII characters are ever added or escaped, so the
// result converts to UTF-16 with the same meaning. Portable, so that the rules
// are tested on every system; only the Windows implementation uses it.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Appends one argument, quoted as above, to a command line.
void AppendWindowsArgument(std::string& commandLine, std::string_view arg);

// Splits a Windows command line into the program and its arguments, under the
// documented rules of CommandLineToArgvW and the C runtime, which undo the
// quoting above:
//  - the program runs up to the next blank or tab, or between double quotes,
//    without escapes;
//  - arguments are separated by blanks and tabs outside double quotes; a
//    double quote starts or ends a quoted part, and inside one two double
//    quotes in a row give one literal double quote;
//  - 2n backslashes before a double quote give n backslashes and the quote
//    starts or ends a quoted part; 2n+1 give n backslashes and a literal
//    double quote; backslashes anywhere else are literal.
// The first element is the program.
std::vector<std::string> ParseWindowsCommandLine(std::string_view line);

}  // namespace velmo::platform
