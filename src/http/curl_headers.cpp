#include "http/curl_headers.h"

namespace velmo::http {

std::vector<std::string> CurlHeaderLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 2);
  for (const auto& [name, value] : headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  return lines;
}

}  // namespace velmo::http
