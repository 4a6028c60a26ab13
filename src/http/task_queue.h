#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "http/backend.h"

namespace velmo::http {

// The tasks waiting for a backend's loop thread: those to run as soon as
// possible, in the order they came, and those to run at a time, in order of
// time and then of coming. Not safe by itself: its owner guards it with a
// lock (and lets go of it before tasks are run or destroyed: a task may hold
// what posts to the queue).
class TaskQueue {
 public:
  // Adds a task. Returns whether the loop thread must be woken for it: when
  // nothing else in the queue is due as early.
  bool Push(Task task);
  bool PushAt(Clock::time_point at, Task task);

  // Takes every task due at now: first the timed ones, then the others.
  std::vector<Task> TakeDue(Clock::time_point now);

  // When the next task is due: Clock::time_point::min() when one waits to
  // run at once, nullopt when the queue is empty.
  std::optional<Clock::time_point> NextDue() const;


 private:
  std::deque<Task> soon_;
  std::multimap<Clock::time_point, Task> timed_;
};

}  // namespace velmo::http
