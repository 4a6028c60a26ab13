#pragma once

#include <new>
#include <utility>

namespace velmo {

// Holds a T that is built in place and never destroyed: for process-wide
// objects that threads may still use while the process exits (a function-local
// static of this type is made once, on first use, and no static destructor
// ever runs under a thread that still holds it).
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Deliberately leaves the T alone.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* Get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* Get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *Get(); }
  const T& operator*() const { return *Get(); }
  T* operator->() { return Get(); }
  const T* operator->() const { return Get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velmo
