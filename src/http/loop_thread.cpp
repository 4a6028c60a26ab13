#include "http/loop_thread.h"

#include <thread>
#include <utility>

#include "common/mutex.h"
#include "http/backend.h"
#include "http/task_queue.h"

namespace velmo::http {

// Shared with the thread, so that a thread left to end on its own never
// touches freed state.
struct LoopThread::State {
  Mutex mu;
  CondVar wake{mu};
  TaskQueue queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread::id id;  // set before the thread starts, never changed
  std::thread thread;

  void Run() EXCLUDES(mu) {
    for (;;) {
      std::vector<Task> due;
      {
        MutexLock lock(mu);
        for (;;) {
          if (stopping) return;
          due = queue.TakeDue(Clock::now());
          if (!due.empty()) break;
          const auto next = queue.NextDue();
          if (next) {
            wake.WaitUntil(*next);
          } else {
            wake.Wait();
          }
        }
      }
      for (auto& task : due) task();
      // The tasks go here, outside the lock: what they hold may post.
      due.clear();
    }
  }
};

LoopThread::LoopThread() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_] {
    MarkTransferThread();
    state->Run();
  });
  // Written once, read only through IsCurrent by tasks, which the thread
  // starts running after this.
  state_->id = state_->thread.get_id();
}

LoopThread::~LoopThread() {
  TaskQueue dropped;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    std::swap(dropped, state_->queue);
    state_->wake.SignalAll();
  }
  if (IsCurrent()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void LoopThread::Post(Task task) {
  MutexLock lock(state_->mu);
  if (state_->queue.Push(std::move(task))) state_->wake.Signal();
}

void LoopThread::PostAt(Clock::time_point at, Task task) {
  MutexLock lock(state_->mu);
  if (state_->queue.PushAt(at, std::move(task))) state_->wake.Signal();
}

bool LoopThread::IsCurrent() const { return std::this_thread::get_id() == state_->id; }

}  // namespace velmo::http
