// Job objects on Windows: a child and everything it starts end together,
// whether the child is killed or dropped. Built into the suite on Windows
// only; runs under Wine in `make test-windows`.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/os.h"
#include "support/scoped_temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::HelperProgram;

// Reads the child's output up to the sleeper's "grandchild <pid>" line; its pid.
DWORD GrandchildId(platform::ChildProcess& child) {
  std::string out;
  char buffer[256];
  while (out.find('\n') == std::string::npos) {
    auto n = child.Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  EXPECT_TRUE(out.starts_with("grandchild ")) << out;
  return out.starts_with("grandchild ") ? static_cast<DWORD>(std::stoul(out.substr(11))) : 0;
}

TEST(WindowsJobTest, KillEndsTheChildWithItsGrandchildren) {
  // The grandchild holds the pipes; without the job it would keep the
  // streams open for its whole minute.
  auto child = platform::ChildProcess::Start({.program = HelperProgram("sleeper"), .args = {"60000", "child"}});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_NE(GrandchildId(*child), 0u);
  const auto start = std::chrono::steady_clock::now();
  child->Kill();
  char buffer[256];
  while (true) {
    auto n = child->Read(platform::ChildProcess::Stream::kOutput, buffer, sizeof buffer);
    if (!n || *n == 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the grandchild outlived its parent's job";
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
}

TEST(WindowsJobTest, AnAbandonedChildEndsWithItsGrandchildren) {
  testing::ScopedTempDir dir;
  const std::string marker = platform::JoinPath(dir.Path(), "grandchild-done");
  HANDLE grandchild = nullptr;
  {
    // The grandchild would sleep 1.5 s and then leave the marker.
    auto child = platform::ChildProcess::Start({.program = HelperProgram("sleeper"), .args = {"1500", "child", marker}});
    ASSERT_TRUE(child) << child.error().message;
    const DWORD id = GrandchildId(*child);
    ASSERT_NE(id, 0u);
    grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(grandchild, nullptr) << "the grandchild " << id << " is gone before its parent was dropped";
    // Dropped here without waiting, as when the wizard quits during a step.
  }
  // Once the grandchild has ended, by the job or at the end of its sleep, the
  // marker tells which.
  const DWORD waited = ::WaitForSingleObject(grandchild, 30000);
  ::CloseHandle(grandchild);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the grandchild still runs";
  EXPECT_FALSE(platform::RemoveFile(marker).has_value()) << "the grandchild outlived the job and finished its sleep";
}

}  // namespace
}  // namespace velmo
