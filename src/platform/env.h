#pragma once

#include <string>

#include "common/error.h"
#include "platform/owned_dir.h"
#include "platform/sockets.h"

namespace velmo::platform {

// The operating-system calls of the wizard's start-up behind one interface,
// so that a test can make one of them fail the same way on every system:
// an EnvWrapper forwards every call to another Env and overrides the one the
// test needs. Each call does what the free function of the same name does.
// Implementations may be called from any thread.
class Env {
 public:
  virtual ~Env() = default;

  // The system's own calls; lives for the whole process.
  static Env& Default();

  // TempDir (temp_dir.h).
  virtual std::string TempDir() = 0;
  // OwnedDir::Make (owned_dir.h).
  [[nodiscard]] virtual Result<OwnedDir> MakeOwnedDir(const std::string& parent, const std::string& prefix,
                                                      unsigned mode) = 0;
  // ListenTcp (sockets.h).
  [[nodiscard]] virtual Result<Listener> ListenTcp(const std::string& host, int port, int backlog) = 0;
};

// Forwards every call to target, which must outlive it.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  std::string TempDir() override { return target_.TempDir(); }
  Result<OwnedDir> MakeOwnedDir(const std::string& parent, const std::string& prefix, unsigned mode) override {
    return target_.MakeOwnedDir(parent, prefix, mode);
  }
  Result<Listener> ListenTcp(const std::string& host, int port, int backlog) override {
    return target_.ListenTcp(host, port, backlog);
  }

 private:
  Env& target_;
};

}  // namespace velmo::platform
