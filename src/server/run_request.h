#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::server {

// The body of a run request: {"featureId": string, "variables": {string:
// string}, "resumeFrom": string}; "resumeFrom" names a failed run to carry on
// from and is empty when absent.
struct RunRequest {
  std::string featureId;
  std::map<std::string, std::string> variables;
  std::string resumeFrom;
};

// Reads the first JSON value of the body as a run request. Member names match
// ignoring letter case, other members are ignored, null counts as absent (a
// null variable value as ""). Every occurrence of a repeated name is examined;
// the last one that is not null counts. None when the body cannot be read that way: no
// JSON value, not an object, or a member of the wrong type.
std::optional<RunRequest> ParseRunRequest(std::string_view body);

}  // namespace velmo::server
