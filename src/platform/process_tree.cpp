#include "platform/process_tree.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/process.h"

namespace velmo::platform {

bool CarriesTrackingId(std::string_view environment, std::string_view trackingId) {
  if (trackingId.empty()) return false;
  const std::string_view name = kTreeVariable;
  size_t at = 0;
  while (at < environment.size()) {
    size_t end = environment.find('\0', at);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(at, end - at);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::string_view value = entry.substr(name.size() + 1);
      while (!value.empty()) {
        const size_t blank = value.find(' ');
        if (value.substr(0, blank) == trackingId) return true;
        if (blank == std::string_view::npos) break;
        value.remove_prefix(blank + 1);
      }
    }
    at = end + 1;
  }
  return false;
}

std::string AppendTrackingId(std::string_view inherited, std::string_view trackingId) {
  std::string value(inherited);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  if (!value.empty()) value += ' ';
  value.append(trackingId);
  return value;
}

std::vector<int64_t> TreeMembers(const std::vector<ProcessEntry>& processes, int64_t root, int64_t self) {
  std::multimap<int64_t, const ProcessEntry*> children;
  for (const auto& p : processes) children.emplace(p.parent, &p);
  std::set<int64_t> members;
  std::vector<int64_t> todo;
  for (const auto& p : processes) {
    if (p.pid == self) continue;
    if (p.pid == root || (root > 0 && p.group == root) || p.marked) todo.push_back(p.pid);
  }
  // The descendants of every member, ended ones included: an ended process's
  // children may still run (until they are adopted, they name it as parent).
  while (!todo.empty()) {
    const int64_t pid = todo.back();
    todo.pop_back();
    if (!members.insert(pid).second) continue;
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      if (it->second->pid != self) todo.push_back(it->second->pid);
    }
  }
  std::vector<int64_t> alive;
  for (const auto& p : processes) {
    if (!p.ended && members.contains(p.pid)) alive.push_back(p.pid);
  }
  std::sort(alive.begin(), alive.end());
  return alive;
}

}  // namespace velmo::platform
