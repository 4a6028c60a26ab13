#include "process/line_splitter.h"

#include <algorithm>
#include <cstring>

namespace velmo::process {

LineSplitter::LineSplitter(size_t initialSize, size_t maxSize)
    // Two bytes at least, so that a piece can always be cut before a carriage
    // return and still hold something.
    : maxSize_(std::max<size_t>(maxSize, 2)) {
  buffer_.resize(std::clamp<size_t>(initialSize, 1, maxSize_));
}

std::span<char> LineSplitter::Space() {
  const size_t size = buffer_.size();
  // Move a partial line to the front once the free tail runs short; it is
  // usually a few bytes, unlike the lines already delivered before it.
  if (start_ > 0 && size - end_ < size / 4 + 1) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Still full: the partial line fills the buffer. Commit cuts a line that
  // reaches maxSize_, so the buffer is smaller than that here.
  if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, maxSize_));
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void LineSplitter::Deliver(std::string_view line, const Sink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The terminator of a line whose last piece is already out adds nothing.
  if (!(cut_ && line.empty())) sink(line, LinePiece{.cutBefore = cut_, .cutAfter = false});
  cut_ = false;
}

void LineSplitter::Commit(size_t n, const Sink& sink) {
  end_ += n;
  const char* data = buffer_.data();
  size_t pos = start_ + scanned_;
  while (pos < end_) {
    const void* found = std::memchr(data + pos, '\n', end_ - pos);
    if (found == nullptr) break;
    const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - data);
    Deliver(std::string_view(data + start_, lf - start_), sink);
    start_ = pos = lf + 1;
  }
  if (start_ == end_) {
    start_ = end_ = scanned_ = 0;
    return;
  }
  if (end_ - start_ >= maxSize_) {
    // A line too long for the buffer: hand out what it holds as one piece and
    // go on reading. A carriage return at the cut stays behind, since the line
    // feed that may follow it would remove it.
    size_t piece = maxSize_;
    if (data[start_ + piece - 1] == '\r') --piece;
    sink(std::string_view(data + start_, piece), LinePiece{.cutBefore = cut_, .cutAfter = true});
    cut_ = true;
    start_ += piece;
    if (start_ == end_) start_ = end_ = 0;
  }
  scanned_ = end_ - start_;
}

void LineSplitter::Finish(const Sink& sink) {
  if (end_ > start_) Deliver(std::string_view(buffer_.data() + start_, end_ - start_), sink);
  start_ = end_ = scanned_ = 0;
  cut_ = false;
}

}  // namespace velmo::process
