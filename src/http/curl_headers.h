#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmo::http {

// The header lines handed to libcurl for the given headers: "Name: value",
// or "Name;" for an empty value (libcurl's way of sending a header with no
// value; "Name:" would remove it). Then the lines that stop libcurl from
// adding "Accept" and "Expect" of its own.
std::vector<std::string> CurlHeaderLines(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace velmo::http
