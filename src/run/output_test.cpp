#include "run/output.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::run {
namespace {

std::string Text(const OutputView& view) {
  std::string out;
  view.AppendEncodedTo(out);
  return out;
}

TEST(OutputTest, LinesAreKeptEncodedWithTheirRawLength) {
  struct Case {
    std::string line;
    std::string encoded;
  };
  const Case cases[] = {
      {"", "\\n"},
      {"plain", "plain\\n"},
      {"<&> \"q\" \\", "\\u003c\\u0026\\u003e \\\"q\\\" \\\\\\n"},
      {"tab\tcr\r", "tab\\tcr\\r\\n"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \\u2028\\n"},
      {"bad \xff\xc3", "bad \\ufffd\\ufffd\\n"},
  };
  for (const auto& c : cases) {
    const EncodedLine got = EncodeLine(c.line);
    EXPECT_EQ(got.text, c.encoded) << c.line;
    EXPECT_EQ(got.rawSize, c.line.size() + 1) << c.line;
  }
}

TEST(OutputTest, ViewsShareFullBlocksAndKeepWhatTheyHeld) {
  OutputStore store;
  EXPECT_EQ(Text(store.View()), "");
  const std::string line(1000, 'a');
  std::string want;
  for (int i = 0; i < 70; ++i) {  // a little over one block
    store.Append(EncodeLine(line));
    want += line + "\\n";
  }
  const OutputView first = store.View();
  EXPECT_EQ(first.RawSize(), 70u * 1001);
  EXPECT_EQ(first.EncodedSize(), want.size());
  EXPECT_EQ(Text(first), want);
  ASSERT_EQ(first.Blocks().size(), 2u);
  EXPECT_LE(first.Blocks()[0]->encoded.size(), OutputStore::kBlockSize);

  store.Append(EncodeLine("more"));
  const OutputView second = store.View();
  EXPECT_EQ(Text(first), want) << "an earlier view does not change";
  EXPECT_EQ(Text(second), want + "more\\n");
  EXPECT_EQ(second.RawSize(), first.RawSize() + 5);
  // The full block is the same object in both views, not a copy.
  EXPECT_EQ(first.Blocks()[0].get(), second.Blocks()[0].get());
  size_t raw = 0;
  for (const auto& block : second.Blocks()) raw += block->rawSize;
  EXPECT_EQ(raw, second.RawSize());
}

TEST(OutputTest, ALineLongerThanABlockIsABlockOfItsOwn) {
  OutputStore store;
  store.Append(EncodeLine("before"));
  const std::string huge(3 * OutputStore::kBlockSize, 'h');
  store.Append(EncodeLine(huge));
  store.Append(EncodeLine("after"));
  const OutputView view = store.View();
  ASSERT_EQ(view.Blocks().size(), 3u);
  EXPECT_EQ(view.Blocks()[0]->encoded, "before\\n");
  EXPECT_EQ(view.Blocks()[1]->encoded, huge + "\\n");
  EXPECT_EQ(view.Blocks()[2]->encoded, "after\\n");
  EXPECT_EQ(view.RawSize(), 7 + huge.size() + 1 + 6);
}

}  // namespace
}  // namespace velmo::run
