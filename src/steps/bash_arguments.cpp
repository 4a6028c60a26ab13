#include "steps/bash_arguments.h"

namespace velmo::steps {

std::string EncodeBashArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out.append(arg.c_str());
    out += '\0';
  }
  return out;
}

}  // namespace velmo::steps
