#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::run {

// A step's output is kept once, in the form a status reply sends it: the
// content of a JSON string (common/json_text.h's rules), each line followed by
// an escaped line feed. It is held in blocks that never change once full, so
// that a snapshot shares them instead of copying the text.

// One line, encoded.
struct EncodedLine {
  std::string text;    // JSON string content, "\n" included
  size_t rawSize = 0;  // the line's bytes before encoding, its line feed included
};

// Encodes a line and its line feed. Needs no lock: callers encode before they
// take the run's lock to store the result.
EncodedLine EncodeLine(std::string_view line);

// A run of whole encoded lines.
struct OutputBlock {
  std::string encoded;
  size_t rawSize = 0;
};

// The lines of an output that hold a text (OutputView::Search).
struct LineSearch {
  // Numbers (from 1) of the matching lines at or after the first one asked
  // for, in order, at most as many as asked for.
  std::vector<size_t> lines;
  // Every matching line of the part searched.
  size_t count = 0;
  // False when the deadline came before the end of the output: count then
  // covers the lines before the one it came at.
  bool complete = true;
};

// What a snapshot holds of a step's output: blocks shared with the store,
// never changed again. Cheap to copy; safe to read on any thread without a
// lock.
class OutputView {
 public:
  OutputView() = default;
  OutputView(std::vector<std::shared_ptr<const OutputBlock>> blocks, size_t rawSize, size_t encodedSize)
      : blocks_(std::move(blocks)), rawSize_(rawSize), encodedSize_(encodedSize) {}

  // The blocks in order; their encoded texts joined are the output.
  const std::vector<std::shared_ptr<const OutputBlock>>& Blocks() const { return blocks_; }
  // The output's length before encoding, in bytes.
  size_t RawSize() const { return rawSize_; }
  // The encoded text's length, in bytes.
  size_t EncodedSize() const { return encodedSize_; }
  // Appends the encoded text.
  void AppendEncodedTo(std::string& out) const;
  // Where the text from raw byte rawOffset on starts: rawOffset itself, the
  // output's end when rawOffset lies beyond it, or the start of the
  // character (or escape) that rawOffset falls inside, so that no character
  // is cut. Skips whole blocks by their raw sizes and walks the encoded text
  // of one block.
  struct Position {
    size_t rawOffset = 0;  // the raw offset the text starts at
    size_t block = 0;      // the block it starts in (Blocks().size() at the end)
    size_t encoded = 0;    // the byte of that block's encoded text it starts at
  };
  Position Locate(size_t rawOffset) const;
  // The last count lines of the output, decoded back to their bytes (a byte
  // that was not valid UTF-8 reads as U+FFFD), oldest first, each without its
  // line feed and cut to its first maxLineSize bytes. Decodes whole blocks
  // from the end only until it has count lines.
  std::vector<std::string> LastLines(size_t count, size_t maxLineSize) const;
  // The lines whose text, decoded as LastLines decodes it, holds query (not
  // empty), A to Z matching in either case. Lists at most maxLines of them,
  // from line fromLine on; counts them all. Stops at deadline.
  LineSearch Search(std::string_view query, size_t fromLine, size_t maxLines,
                    std::chrono::steady_clock::time_point deadline) const;

 private:
  std::vector<std::shared_ptr<const OutputBlock>> blocks_;
  size_t rawSize_ = 0;
  size_t encodedSize_ = 0;
};

// The stored output of one step. Not thread-safe: its run keeps it under the
// run's lock.
class OutputStore {
 public:
  // Blocks are closed once they hold this many encoded bytes (a longer line
  // makes a block of its own).
  static constexpr size_t kBlockSize = 64 * 1024;

  void Append(EncodedLine line);

  // The output's length before encoding, in bytes.
  size_t RawSize() const { return rawSize_; }

  // The output as it stands: the full blocks shared, the open one copied (at
  // most kBlockSize bytes) once per change, so that views of a step that has
  // stopped writing copy nothing.
  OutputView View() const;

 private:
  void CloseOpenBlock();

  std::vector<std::shared_ptr<const OutputBlock>> full_;
  OutputBlock open_;
  // The open block's copy that the last view took, until the next change.
  mutable std::shared_ptr<const OutputBlock> openCopy_;
  size_t rawSize_ = 0;
  size_t encodedSize_ = 0;
};

}  // namespace velmo::run
