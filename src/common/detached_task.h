#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace velmo {

// Runs task on a thread of its own that nobody joins, or here and now when no
// thread can be had.
template <class Task>
void RunDetached(Task task) {
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    std::move(task)();
  }
}

}  // namespace velmo
