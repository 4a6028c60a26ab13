#pragma once

#include <memory>

#include "http/backend.h"

namespace velmo::http {

// A thread that runs posted tasks one at a time, each when it is due: the
// loop thread of the WinHTTP backend and of the fake one. Safe to post to
// from any thread.
class LoopThread {
 public:
  LoopThread();
  // Ends the thread once its current task returns; tasks still waiting are
  // dropped without running. On the loop thread itself (the last owner let go
  // inside a task) the thread is left to end on its own.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void Post(Task task);
  void PostAt(Clock::time_point at, Task task);
  bool IsCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmo::http
