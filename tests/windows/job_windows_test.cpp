// Job objects on Windows: a child and everything it starts end together,
// whether the child is killed or dropped. Built into the suite on Windows
// only; runs under Wine in `make test-windows`.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "process/runner.h"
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

// The process id after "grandchild " in the output, or 0.
DWORD GrandchildIn(const std::string& output) {
  const size_t at = output.find("grandchild ");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::strtoul(output.c_str() + at + 11, nullptr, 10));
}

// Whether the process has ended (or is gone) within limit: a positive signal,
// not a pause.
bool EndsWithin(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// A child that ends by itself leaves what it started without its pipes (an
// installer started by Start-Process without -Wait) running: its job is not
// ended with the step.
TEST(WindowsJobTest, NormalEndLeavesADetachedGrandchildRunning) {
  testing::ScopedTempDir dir;
  const std::string marker = platform::JoinPath(dir.Path(), "grandchild-done");
  std::string output;
  const Status status = process::RunProgram(HelperProgram("sleeper"), {"0", "detach", "1500", marker},
                                            [&output](std::string_view line, LinePiece) {
                                              output.append(line).append("\n");
                                            });
  EXPECT_TRUE(status) << status.error().message;
  ASSERT_NE(GrandchildIn(output), 0u) << output;
  EXPECT_TRUE(EndsWithin(GrandchildIn(output), 30s)) << "the grandchild never finished";
  EXPECT_TRUE(platform::RemoveFile(marker).has_value()) << "the grandchild was ended with the step";
}

// A stop ends the whole job at once, what left the pipes included.
TEST(WindowsJobTest, StopEndsTheJobWithADetachedGrandchild) {
  std::stop_source stop;
  std::string output;
  std::mutex mu;
  std::thread stopper([&] {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (GrandchildIn(output) != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  const Status status = process::RunProgram(HelperProgram("sleeper"), {"60000", "detach", "60000"},
                                            [&](std::string_view line, LinePiece) {
                                              std::lock_guard lock(mu);
                                              output.append(line).append("\n");
                                            },
                                            stop.get_token());
  stopper.join();
  EXPECT_FALSE(status);
  EXPECT_TRUE(EndsWithin(GrandchildIn(output), 10s)) << "the detached grandchild outlived the stop";
}

// The urgent end of every tree (a second Ctrl-C) ends every running child's
// job; a child already waited for is left alone.
TEST(WindowsJobTest, EndEveryTreeEndsTheJobsOfRunningChildren) {
  auto child = platform::ChildProcess::Start(
      {.program = HelperProgram("sleeper"), .args = {"60000", "detach", "60000"}, .mergeErrorIntoOutput = true});
  ASSERT_TRUE(child) << child.error().message;
  const DWORD grandchild = GrandchildId(*child);
  ASSERT_NE(grandchild, 0u);
  platform::EndEveryTree();
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
  EXPECT_TRUE(EndsWithin(grandchild, 10s));
}

}  // namespace
}  // namespace velmo
