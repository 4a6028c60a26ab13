#include "http/task_queue.h"

#include <utility>

namespace velmo::http {

bool TaskQueue::Push(Task task) {
  const bool wake = soon_.empty();
  soon_.push_back(std::move(task));
  return wake;
}

bool TaskQueue::PushAt(Clock::time_point at, Task task) {
  const bool wake = soon_.empty() && (timed_.empty() || at < timed_.begin()->first);
  timed_.emplace(at, std::move(task));  // after the tasks of the same time
  return wake;
}

std::vector<Task> TaskQueue::TakeDue(Clock::time_point now) {
  std::vector<Task> due;
  while (!timed_.empty() && timed_.begin()->first <= now) {
    due.push_back(std::move(timed_.begin()->second));
    timed_.erase(timed_.begin());
  }
  for (auto& task : soon_) due.push_back(std::move(task));
  soon_.clear();
  return due;
}

std::optional<Clock::time_point> TaskQueue::NextDue() const {
  if (!soon_.empty()) return Clock::time_point::min();
  if (!timed_.empty()) return timed_.begin()->first;
  return std::nullopt;
}

}  // namespace velmo::http
