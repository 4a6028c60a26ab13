#include "platform/env.h"

#include "common/no_destructor.h"
#include "platform/temp_dir.h"

namespace velmo::platform {
namespace {

class SystemEnv final : public Env {
 public:
  std::string TempDir() override { return platform::TempDir(); }
  Result<OwnedDir> MakeOwnedDir(const std::string& parent, const std::string& prefix, unsigned mode) override {
    return OwnedDir::Make(parent, prefix, mode);
  }
  Result<Listener> ListenTcp(const std::string& host, int port, int backlog) override {
    return platform::ListenTcp(host, port, backlog);
  }
};

}  // namespace

Env& Env::Default() {
  static NoDestructor<SystemEnv> env;
  return *env;
}

}  // namespace velmo::platform
