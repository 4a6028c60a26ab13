#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/line_piece.h"

namespace velmo::process {

// Splits a byte stream into lines as the process runner delivers them:
//  - a line ends at each line feed, which is removed, and then one carriage
//    return right before it is removed too; carriage returns anywhere else
//    stay in the line;
//  - a blank line is delivered as an empty line;
//  - at the end of the stream, a last line without a line feed is delivered
//    (one trailing carriage return removed, as for any other line); nothing
//    is delivered for the empty text after a final line feed.
//
// The bytes are read into a buffer that starts at initialSize and grows up to
// maxSize. A line that, with its terminator, does not fit is delivered in
// pieces of at most maxSize bytes, in order, with nothing lost: the pieces
// joined give the line. A cut never falls between a carriage return and the
// line feed that follows it, and no empty piece is delivered for the
// terminator of a line that was cut exactly at its end. Each delivery says
// where it stands in its line (LinePiece): a piece that a cut ends has
// cutAfter set (also the last piece of a line cut exactly at its end, since
// the cut comes before the terminator is seen), and the delivery after it
// has cutBefore set.
//
// The reader fills Space() straight from the stream and then calls Commit with
// the count, so bytes are copied only when a partial line is moved to the
// front of the buffer. Lines are passed as views into the buffer, valid only
// during the call. One splitter serves one stream on one thread.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line, LinePiece piece)>;

  static constexpr size_t kInitialBufferSize = 64 * 1024;
  static constexpr size_t kMaxBufferSize = 1024 * 1024;

  explicit LineSplitter(size_t initialSize = kInitialBufferSize, size_t maxSize = kMaxBufferSize);

  // Free space at the end of the buffer for the next read; never empty.
  std::span<char> Space();
  // Takes n bytes just written into Space() and delivers every line they end.
  void Commit(size_t n, const Sink& sink);
  // The stream has ended: delivers the last line if it has no line feed.
  void Finish(const Sink& sink);

  // The buffer's current size (for tests).
  size_t BufferSize() const { return buffer_.size(); }

 private:
  void Deliver(std::string_view line, const Sink& sink);

  std::vector<char> buffer_;
  size_t maxSize_;
  size_t start_ = 0;  // first byte not yet delivered
  size_t end_ = 0;    // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool cut_ = false;  // the pending line continues a line delivered in pieces
};

}  // namespace velmo::process
