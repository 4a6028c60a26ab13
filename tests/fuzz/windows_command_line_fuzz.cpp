// The Windows command line built for a child: the standard parser gets every
// argument back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A program path holds no double quote (Windows forbids it in names).
  std::string program = input.ConsumeRandomLengthString(32);
  std::erase(program, '"');
  if (program.empty()) program = "C:\\p.exe";
  std::vector<std::string> args;
  while (input.remaining_bytes() > 0 && args.size() < 16) args.push_back(input.ConsumeRandomLengthString(48));
  // NUL ends a Windows command line.
  for (auto& a : args) std::erase(a, '\0');
  std::erase(program, '\0');
  if (program.empty()) program = "C:\\p.exe";

  const std::string line = velmo::platform::BuildWindowsCommandLine(program, args);
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  if (velmo::platform::ParseWindowsCommandLine(line) != want) std::abort();
  return 0;
}
