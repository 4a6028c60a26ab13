#pragma once

#include <chrono>
#include <cstdint>

#include "common/mutex.h"

namespace velmo {

// A count of tasks under way that a thread can wait on until none is left.
class InFlight {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
  }
  void Done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --count_;
    cv_.SignalAll();
  }
  // Waits until no task is under way or the deadline passes; whether none is.
  bool WaitUntilNone(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ > 0) {
      if (!cv_.WaitUntil(deadline)) break;
    }
    return count_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace velmo
