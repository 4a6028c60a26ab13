// Scratch directories that earlier wizards left behind when they died are
// removed when the next one starts: only those, and only when no running
// wizard owns them.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/owned_dir.h"
#include "platform/paths.h"
#include "support/os.h"
#include "support/wizard_test.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class ScratchLeftoversTest : public WizardTest {
 protected:
  std::string In(const std::string& name) const { return platform::JoinPath(tmp_.Path(), name); }

  // A directory in the temporary directory holding a wrapper with a secret,
  // and a mark that no process holds unless said otherwise.
  void Plant(const std::string& name, bool withMark = true) {
    ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(In(name), "run-1"), 0700));
    ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(In(name), "run-1/s1-wrapper.ps1"), "password", 0600));
    if (withMark) {
      ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(In(name), platform::kOwnerMark), "", 0600));
    }
  }

  bool Exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::symlink_status(In(name), error).type() != std::filesystem::file_type::not_found;
  }

  // The scratch directories of the temporary directory that hold a mark.
  std::vector<std::string> Marked() const {
    std::vector<std::string> names;
    if (auto entries = platform::ListDir(tmp_.Path())) {
      for (const auto& e : *entries) {
        if (e.name.starts_with("velmo-setup-") && Exists(platform::JoinPath(e.name, platform::kOwnerMark))) {
          names.push_back(e.name);
        }
      }
    }
    return names;
  }
};

TEST_F(ScratchLeftoversTest, OnlyAbandonedDirectoriesOfTheUserAreRemoved) {
  struct Case {
    std::string name;
    bool removed;
  };
  std::vector<Case> cases = {
      {"velmo-setup-111", true},
      {"velmo-setup-4294967295", true},
      {"velmo-setup-222", false},  // no mark: its wizard may be starting
      {"velmo-setup-x33", false},  // not the name form
      {"velmo-setup-", false},
      {"velmo-setup--4", false},
      {"other-555", false},
  };
  Plant("velmo-setup-111");
  Plant("velmo-setup-4294967295");
  Plant("velmo-setup-222", false);
  Plant("velmo-setup-x33");
  Plant("velmo-setup-");
  Plant("velmo-setup--4");
  Plant("other-555");
  ASSERT_TRUE(platform::WriteWholeFile(In("velmo-setup-666"), "a file", 0600));
  cases.push_back({"velmo-setup-666", false});
#ifndef _WIN32
  // A link to an abandoned directory elsewhere: neither the link nor what it
  // points to goes.
  ScopedTempDir elsewhere;
  ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(elsewhere.Path(), "target"), 0700));
  const std::string target = platform::JoinPath(elsewhere.Path(), "target");
  ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(target, platform::kOwnerMark), "", 0600));
  std::filesystem::create_directory_symlink(target, In("velmo-setup-777"));
  cases.push_back({"velmo-setup-777", false});
  // A mark that is a link to a file.
  Plant("velmo-setup-888", false);
  ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(elsewhere.Path(), "file"), "", 0600));
  std::filesystem::create_symlink(platform::JoinPath(elsewhere.Path(), "file"),
                                  platform::JoinPath(In("velmo-setup-888"), platform::kOwnerMark));
  cases.push_back({"velmo-setup-888", false});
  // A mark held by a running process (this test).
  Plant("velmo-setup-999");
  const int held = ::open(platform::JoinPath(In("velmo-setup-999"), platform::kOwnerMark).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  cases.push_back({"velmo-setup-999", false});
  // Another user's directory (only root can make one).
  if (::geteuid() == 0) {
    Plant("velmo-setup-1010");
    for (const char* path : {"velmo-setup-1010", "velmo-setup-1010/.velmo-owner"}) {
      ASSERT_EQ(::chown(In(path).c_str(), 65534, 65534), 0);
    }
    cases.push_back({"velmo-setup-1010", false});
  }
#endif

  auto wizard = Start();
  ASSERT_GT(wizard->Port(), 0);
  for (const auto& c : cases) EXPECT_EQ(Exists(c.name), !c.removed) << c.name;
#ifndef _WIN32
  EXPECT_TRUE(platform::IsDirectory(target));
  ::close(held);
#endif
  // The wizard's own directory carries a mark, and the log says what went.
  std::vector<std::string> own = Marked();
  std::erase_if(own, [&cases](const std::string& name) {
    return std::any_of(cases.begin(), cases.end(), [&name](const Case& c) { return c.name == name; });
  });
  EXPECT_EQ(own.size(), 1u);
  EXPECT_TRUE(wizard->WaitForOutput("removed 2 scratch directories left behind by wizards that are no longer running",
                                    10s))
      << wizard->Stdout();
}

// A wizard killed in the middle of its life leaves its directory; a wizard
// that starts while it still runs keeps it, the next one after its end
// removes it.
TEST_F(ScratchLeftoversTest, DirectoryOfAKilledWizardGoesOnceItIsDead) {
  auto first = Start();
  ASSERT_GT(first->Port(), 0);
  const std::vector<std::string> mine = Marked();
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_TRUE(platform::WriteWholeFile(platform::JoinPath(In(mine[0]), "s1-wrapper.ps1"), "password", 0600));

  auto second = Start();
  ASSERT_GT(second->Port(), 0);
  EXPECT_TRUE(Exists(mine[0])) << "the directory of a running wizard was removed";
  EXPECT_EQ(Marked().size(), 2u);

  first.reset();  // killed, as by kill -9: nothing of it cleans up
  ASSERT_TRUE(Exists(mine[0]));
  auto third = Start();
  ASSERT_GT(third->Port(), 0);
  EXPECT_FALSE(Exists(mine[0]));
  EXPECT_EQ(Marked().size(), 2u);
}

}  // namespace
}  // namespace velmo::testing
