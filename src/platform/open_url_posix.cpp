#include "platform/open_url.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/program_lookup.h"

namespace velmo::platform {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// In a freshly forked child: closes every descriptor above standard error.
void CloseInheritedDescriptors() {
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

}  // namespace

void OpenInBrowser(const std::string& target) {
  auto program = FindProgram(kOpener);
  if (!program) return;
  const std::string& path = *program;
  char* const argv[] = {const_cast<char*>(kOpener), const_cast<char*>(target.c_str()), nullptr};

  // Fork twice so that the opener is adopted by init and never left as a
  // zombie of ours, however long it runs.
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    if (::fork() == 0) {
      CloseInheritedDescriptors();
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmo::platform
