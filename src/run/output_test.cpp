#include "run/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::run {
namespace {

std::string Text(const OutputView& view) {
  std::string out;
  view.AppendEncodedTo(out);
  return out;
}

// The encoded text from rawOffset on, as a status reply sends it, and the raw
// offset where it starts.
std::pair<std::string, size_t> TextFrom(const OutputView& view, size_t rawOffset) {
  const OutputView::Position at = view.Locate(rawOffset);
  std::string out;
  for (size_t b = at.block; b < view.Blocks().size(); ++b) {
    out.append(std::string_view(view.Blocks()[b]->encoded).substr(b == at.block ? at.encoded : 0));
  }
  return {out, at.rawOffset};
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
  EXPECT_LE(first.Blocks()[0]->encoded.capacity(), OutputStore::kBlockSize) << "a full block wastes no memory";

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

// Reading from a byte offset, across blocks and escapes: the text from the
// offset on, or from the start of the character or escape it falls inside.
TEST(OutputTest, ReadingFromAnOffset) {
  OutputStore store;
  // "é" is two raw bytes kept as they are; U+2028 is three raw bytes written
  // as a six-character escape; "<" one byte written as six characters; the
  // invalid byte one raw byte written as \ufffd.
  store.Append(EncodeLine("a\xc3\xa9<\xe2\x80\xa8\xff"));  // raw: a(0) é(1,2) <(3) U+2028(4-6) ff(7) \n(8)
  const std::string filler(OutputStore::kBlockSize, 'x');
  store.Append(EncodeLine(filler));  // a block of its own, raw 9 .. 9+kBlockSize
  store.Append(EncodeLine("tail"));
  const OutputView view = store.View();
  ASSERT_GE(view.Blocks().size(), 2u);
  const size_t tailAt = 9 + filler.size() + 1;
  const size_t end = tailAt + 5;
  ASSERT_EQ(view.RawSize(), end);

  struct Case {
    size_t from;
    size_t offset;
    std::string prefix;  // what the text starts with
  };
  const Case cases[] = {
      {0, 0, "a\xc3\xa9\\u003c"},
      {1, 1, "\xc3\xa9\\u003c"},
      {2, 1, "\xc3\xa9\\u003c"},  // inside "é": from its first byte
      {3, 3, "\\u003c\\u2028"},
      {5, 4, "\\u2028\\ufffd"},  // inside U+2028: from the escape
      {6, 4, "\\u2028\\ufffd"},
      {7, 7, "\\ufffd\\nxxx"},
      {8, 8, "\\nxxx"},
      {9, 9, "xxx"},
      {tailAt, tailAt, "tail\\n"},
      {tailAt + 2, tailAt + 2, "il\\n"},
      {end, end, ""},
      {end + 1, end, ""},
      {SIZE_MAX, end, ""},
  };
  std::string all;
  view.AppendEncodedTo(all);
  for (const auto& c : cases) {
    const auto [text, offset] = TextFrom(view, c.from);
    EXPECT_EQ(offset, c.offset) << c.from;
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.from << ": " << text.substr(0, 20);
    // The rest of the whole text, to its end.
    EXPECT_TRUE(all.ends_with(text)) << c.from;
    if (c.offset == end) {
      EXPECT_EQ(text, "") << c.from;
    }
  }
  EXPECT_EQ(TextFrom(view, 0).first, all);
}

// The last lines come back as they were appended: escapes undone, a byte that
// was not valid UTF-8 as U+FFFD, an entry with line feeds as several lines.
TEST(OutputTest, LastLinesDecodeTheStoredText) {
  OutputStore store;
  const std::string filler(OutputStore::kBlockSize - 10, 'f');
  store.Append(EncodeLine("first"));
  store.Append(EncodeLine(filler));  // "first" and this fill a block; the rest starts another
  for (const std::string line : {"tab\there \"q\" \\ <&>", "", "caf\xc3\xa9 \xe2\x80\xa8 \x01", "bad \xff end",
                                 "two\nlines", "last\r"}) {
    store.Append(EncodeLine(line));
  }
  const OutputView view = store.View();
  ASSERT_EQ(view.Blocks().size(), 2u);

  using Lines = std::vector<std::string>;
  const Lines last7 = {"tab\there \"q\" \\ <&>", "", "caf\xc3\xa9 \xe2\x80\xa8 \x01", "bad \xef\xbf\xbd end",
                       "two", "lines", "last\r"};
  const auto with = [&last7](Lines before) {
    before.insert(before.end(), last7.begin(), last7.end());
    return before;
  };
  struct Case {
    size_t count;
    size_t maxLineSize;
    Lines want;
  };
  const Case cases[] = {
      {0, 100, {}},
      {1, 100, {"last\r"}},
      {3, 100, {"two", "lines", "last\r"}},
      {7, 100, last7},                              // the whole last block
      {8, 100, with({filler.substr(0, 100)})},      // and the block before, cut
      {9, SIZE_MAX, with({"first", filler})},
      {50, SIZE_MAX, with({"first", filler})},
      {3, 3, {"two", "lin", "las"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view.LastLines(c.count, c.maxLineSize), c.want) << c.count << " lines of at most " << c.maxLineSize;
  }
  EXPECT_EQ(OutputView().LastLines(5, 100), Lines{});
  // A line longer than a block, with an escape in the part that is kept.
  OutputStore longLines;
  const std::string longLine = "<" + std::string(OutputStore::kBlockSize, 'l');
  longLines.Append(EncodeLine("before"));
  longLines.Append(EncodeLine(longLine));
  longLines.Append(EncodeLine(longLine));
  EXPECT_EQ(longLines.View().LastLines(3, 4), (Lines{"befo", "<lll", "<lll"}));
  OutputStore blank;
  blank.Append(EncodeLine(""));
  blank.Append(EncodeLine(""));
  EXPECT_EQ(blank.View().LastLines(5, 100), (Lines{"", ""}));
}

// Lines are searched as the page shows them (escapes decoded), A to Z in
// either case, numbered from 1 across blocks; a line longer than a block is
// one line.
TEST(OutputTest, SearchFindsLinesByTheirDecodedText) {
  OutputStore store;
  std::vector<std::string> lines;
  for (int i = 1; i <= 3000; ++i) {
    lines.push_back(i % 1000 == 0 ? "WARNING: disk " + std::to_string(i) + " is <full> & \"slow\""
                                  : "line " + std::to_string(i) + " of ordinary text to fill the blocks");
  }
  lines.push_back(std::string(100 * 1024, 'x') + " Needle");  // a block of its own
  lines.push_back("caf\xc3\xa9 \xff tail warning");
  for (const auto& line : lines) store.Append(EncodeLine(line));
  const OutputView view = store.View();
  ASSERT_GT(view.Blocks().size(), 3u);
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(1);

  struct Case {
    std::string query;
    size_t from;
    size_t max;
    std::vector<size_t> lines;
    size_t count;
  };
  const Case cases[] = {
      {"warning", 1, 100, {1000, 2000, 3000, 3002}, 4},
      {"Warning: DISK", 1, 100, {1000, 2000, 3000}, 3},
      {"<full> & \"slow\"", 1, 100, {1000, 2000, 3000}, 3},
      {"warning", 1500, 100, {2000, 3000, 3002}, 4},
      {"warning", 1, 2, {1000, 2000}, 4},
      {"line 2999 of", 1, 100, {2999}, 1},
      {"needle", 1, 100, {3001}, 1},
      {"caf\xc3\xa9 \xef\xbf\xbd", 1, 100, {3002}, 1},  // the invalid byte reads as U+FFFD
      {"\\u003c", 1, 100, {}, 0},                     // the stored escape is not the text
      {"absent", 1, 100, {}, 0},
  };
  for (const auto& c : cases) {
    const LineSearch found = view.Search(c.query, c.from, c.max, far);
    EXPECT_EQ(found.lines, c.lines) << c.query;
    EXPECT_EQ(found.count, c.count) << c.query;
    EXPECT_TRUE(found.complete) << c.query;
  }
  // A deadline already passed: nothing looked at, and said so.
  const LineSearch late = view.Search("warning", 1, 100, std::chrono::steady_clock::now());
  EXPECT_FALSE(late.complete);
  EXPECT_EQ(late.count, 0u);
}

}  // namespace
}  // namespace velmo::run
