#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/directories.h"
#include "platform/paths.h"
#include "support/wizard_process.h"

namespace velmo::platform {
namespace {

TEST(ReadWholeFileTest, ReadsEveryByteOrSaysWhy) {
  const testing::ScopedTempDir tmp;
  // Bytes of every value, and more than one read's worth.
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const struct {
    std::string name;
    std::string content;
  } files[] = {{"empty", ""}, {"one line.txt", "{}\n"}, {"binary", bytes}, {"caf\xC3\xA9.json", "\xC3\xA9"}};
  for (const auto& f : files) {
    const std::string path = JoinPath(tmp.Path(), f.name);
    ASSERT_TRUE(WriteWholeFile(path, f.content, 0600)) << path;
    const auto read = ReadWholeFile(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, f.content) << f.name;
  }

  const std::string missing = JoinPath(tmp.Path(), "missing");
  const auto notThere = ReadWholeFile(missing);
  ASSERT_FALSE(notThere);
  EXPECT_EQ(notThere.error().message.rfind("read " + missing + ": ", 0), 0u) << notThere.error().message;
  EXPECT_GT(notThere.error().message.size(), ("read " + missing + ": ").size());

  const auto directory = ReadWholeFile(tmp.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + tmp.Path() + ": is a directory");
}

}  // namespace
}  // namespace velmo::platform
