#include "process/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velmo::process {
namespace {

using Lines = std::vector<std::string>;

// Hands bytes over the way a reader does: copied into Space(), then committed.
void Feed(LineSplitter& splitter, std::string_view bytes, const LineSplitter::Sink& sink) {
  while (!bytes.empty()) {
    const std::span<char> space = splitter.Space();
    const size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.data(), n, space.data());
    bytes.remove_prefix(n);
    splitter.Commit(n, sink);
  }
}

// How the stream is handed over: whole, byte by byte, or in chunks of a size.
enum class Chunking { kWhole, kBytes, kThrees, kSevens };

// Each delivery, with "<" in front when it goes on from a cut and ">" after
// it when a cut ends it (when marked).
Lines Split(std::string_view stream, Chunking chunking, size_t initial = LineSplitter::kInitialBufferSize,
            size_t max = LineSplitter::kMaxBufferSize, bool marked = false) {
  LineSplitter splitter(initial, max);
  Lines lines;
  const LineSplitter::Sink sink = [&](std::string_view line, LinePiece piece) {
    if (!marked) {
      lines.emplace_back(line);
      return;
    }
    lines.push_back((piece.cutBefore ? "<" : "") + std::string(line) + (piece.cutAfter ? ">" : ""));
  };
  const size_t step = chunking == Chunking::kWhole ? stream.size() + 1
                      : chunking == Chunking::kBytes ? 1
                      : chunking == Chunking::kThrees ? 3
                                                     : 7;
  for (size_t i = 0; i < stream.size(); i += step) Feed(splitter, stream.substr(i, step), sink);
  splitter.Finish(sink);
  return lines;
}

constexpr Chunking kChunkings[] = {Chunking::kWhole, Chunking::kBytes, Chunking::kThrees, Chunking::kSevens};

std::string Show(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

TEST(LineSplitterTest, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  struct Case {
    std::string stream;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"x\r\r\n", {"x\r"}},
      {"\r\n", {""}},
      {"a\n\n", {"a", ""}},
      {"\n\n\n", {"", "", ""}},
      {"10%\r50%\r100%\n", {"10%\r50%\r100%"}},
      {"a\rb", {"a\rb"}},
      {"\ra\n", {"\ra"}},
      // A last line without a line feed loses one trailing carriage return
      // like any other line.
      {"c\r", {"c"}},
      {"c\r\r", {"c\r"}},
      {"\r", {""}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
      {"\xff\xfe\x80 raw\r\n", {"\xff\xfe\x80 raw"}},
      {"##VELMO-RESULT##k=v\n", {"##VELMO-RESULT##k=v"}},
  };
  for (const auto& c : cases) {
    for (const Chunking chunking : kChunkings) {
      EXPECT_EQ(Split(c.stream, chunking), c.want)
          << "stream: " << Show(c.stream) << ", chunking " << static_cast<int>(chunking);
    }
  }
}

TEST(LineSplitterTest, OverlongLinesComeInPiecesThatJoinToTheLine) {
  struct Case {
    std::string stream;
    Lines want;
  };
  // Buffer of at most 4 bytes.
  const Case cases[] = {
      {"abcdefghij\n", {"abcd", "efgh", "ij"}},
      {"abcdefgh\n", {"abcd", "efgh"}},  // no empty piece for the terminator
      {"abcdefgh", {"abcd", "efgh"}},
      {"abcdefghi", {"abcd", "efgh", "i"}},
      {"abc\r\n", {"abc"}},              // fits: three bytes and CR LF
      {"abcd\n", {"abcd"}},
      {"abcd\r\n", {"abcd"}},            // the CR after a cut is still removed
      {"abcd\r\r\n", {"abcd", "\r"}},
      {"abc\rd\n", {"abc", "\rd"}},      // a CR at the cut waits for the next byte
      {"\r\r\r\r\r\n", {"\r\r\r", "\r"}},
      {"ab\ncdefgh\nij", {"ab", "cdef", "gh", "ij"}},
      {"abcdefgh\n\n", {"abcd", "efgh", ""}},  // a real blank line after a cut line stays
      {"abcd\nx\n", {"abcd", "x"}},
  };
  for (const auto& c : cases) {
    for (const Chunking chunking : kChunkings) {
      for (const size_t initial : {size_t{1}, size_t{2}, size_t{4}}) {
        EXPECT_EQ(Split(c.stream, chunking, initial, 4), c.want)
            << "stream: " << Show(c.stream) << ", chunking " << static_cast<int>(chunking) << ", initial "
            << initial;
      }
    }
  }
}

// Masking looks across a cut, so each piece says where the cuts are.
TEST(LineSplitterTest, PiecesSayWhereTheirLineWasCut) {
  struct Case {
    std::string stream;
    Lines want;
  };
  // Buffer of at most 4 bytes.
  const Case cases[] = {
      {"ab\n", {"ab"}},
      {"abcdefghij\n", {"abcd>", "<efgh>", "<ij"}},
      // Cut exactly at its end: the last piece still says a cut ends it, and
      // the next line is a line of its own.
      {"abcdefgh\nxy\n", {"abcd>", "<efgh>", "xy"}},
      {"abcdefghi", {"abcd>", "<efgh>", "<i"}},
      {"abc\rd\n", {"abc>", "<\rd"}},
      {"abcdefgh\n\n", {"abcd>", "<efgh>", ""}},
  };
  for (const auto& c : cases) {
    for (const Chunking chunking : kChunkings) {
      EXPECT_EQ(Split(c.stream, chunking, 2, 4, true), c.want)
          << "stream: " << Show(c.stream) << ", chunking " << static_cast<int>(chunking);
    }
  }
}

TEST(LineSplitterTest, BufferStartsAtInitialSizeAndNeverPassesTheLimit) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.BufferSize(), 64u * 1024);
  size_t pieces = 0;
  size_t bytes = 0;
  const LineSplitter::Sink sink = [&](std::string_view line, LinePiece) {
    ++pieces;
    bytes += line.size();
    EXPECT_LE(line.size(), 1024u * 1024);
  };
  // Short lines keep the buffer at its first size.
  for (int i = 0; i < 10000; ++i) Feed(splitter, "short line\n", sink);
  EXPECT_EQ(splitter.BufferSize(), 64u * 1024);
  pieces = bytes = 0;
  // A 3.5 MiB line, fed in 1000-byte chunks.
  const std::string chunk(1000, 'x');
  const size_t total = 3670016;
  for (size_t fed = 0; fed < total; fed += chunk.size()) {
    Feed(splitter, std::string_view(chunk).substr(0, std::min(chunk.size(), total - fed)), sink);
    ASSERT_LE(splitter.BufferSize(), 1024u * 1024);
  }
  Feed(splitter, "\n", sink);
  EXPECT_EQ(splitter.BufferSize(), 1024u * 1024);
  EXPECT_EQ(pieces, 4u);
  EXPECT_EQ(bytes, total);
}

// Any stream, any chunking: the same lines as splitting the whole text at once
// by the rules written out plainly.
TEST(LineSplitterTest, RandomStreamsMatchThePlainRules) {
  const auto plain = [](const std::string& s) {
    Lines lines;
    size_t start = 0;
    while (start < s.size()) {
      size_t lf = s.find('\n', start);
      const size_t end = lf == std::string::npos ? s.size() : lf;
      std::string line = s.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  };
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', '\r', '\n'};
  for (int round = 0; round < 300; ++round) {
    std::string stream(random() % 200, ' ');
    for (char& c : stream) c = alphabet[random() % 4];
    const Lines want = plain(stream);
    for (const Chunking chunking : kChunkings) {
      // A buffer bigger than any line here: nothing is cut.
      ASSERT_EQ(Split(stream, chunking, 1, 256), want) << "stream: " << Show(stream);
    }
  }
}

}  // namespace
}  // namespace velmo::process
