#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.h"

namespace velmo::run {

// The status reply of a run, as JSON text without the final line feed: the
// one place where it is encoded. Members in sorted order
//   {"done", "featureId", "id", "results", "status", "steps"}
// and each step's members in the order id, label, kind, status, output, and
// error only when the step has one. The output is copied from the snapshot's
// blocks as they are; everything else is encoded here.
std::string EncodeStatus(const RunSnapshot& snapshot);

// The incremental form of the status reply: since holds one raw byte count
// per step (missing counts are 0). Each step's "output" holds the stored
// output from its count on (OutputView::Locate), and the step
// gains, after "output", "outputOffset" (where that text starts),
// "outputLength" (the whole stored output's length) and, when known,
// "startedAt" and "finishedAt" (FormatTime); a step with an error gains,
// after "error", "errorKind" (ErrorKindName) and, when the error names a
// status, "errorCode", and a failed step whose failure is a known one
// (run/diagnosis.h) ends with "diagnosis": {"cause", "fix"}. After "steps"
// the reply gains "writeBack" (WriteBackName) and, when it failed,
// "writeBackError" (the message), "writeBackErrorCode" (when it names a
// status) and "writeBackErrorKind".
// The rest is as above.
std::string EncodeStatus(const RunSnapshot& snapshot, const std::vector<size_t>& since);

// A status reply kept as pieces: the texts made for it, and stretches of the
// stored output's blocks, shared with the run rather than copied, so that a
// reply of megabytes is written straight from the blocks.
class EncodedReply {
 public:
  size_t Size() const { return size_; }
  // The reply's bytes from offset on, piece by piece, to write (which returns
  // false to stop); false when write did.
  template <class Write>
  bool WriteFrom(size_t offset, Write&& write) const {
    if (offset >= size_) return true;
    for (size_t i = PieceAt(offset); i < pieces_.size(); ++i) {
      std::string_view bytes = pieces_[i].Bytes();
      if (starts_[i] < offset) bytes.remove_prefix(offset - starts_[i]);
      if (!bytes.empty() && !write(bytes)) return false;
    }
    return true;
  }
  std::string Text() const;

  void AddText(std::string text);
  void AddBlock(std::shared_ptr<const OutputBlock> block, size_t from);

 private:
  struct Piece {
    std::string text;
    std::shared_ptr<const OutputBlock> block;  // when set, its encoded text from `from` on
    size_t from = 0;
    std::string_view Bytes() const {
      return block ? std::string_view(block->encoded).substr(from) : std::string_view(text);
    }
  };
  size_t PieceAt(size_t offset) const;

  std::vector<Piece> pieces_;
  std::vector<size_t> starts_;  // each piece's first byte in the reply
  size_t size_ = 0;
};

// The status reply as pieces, with the line feed that ends an answer; since
// as for EncodeStatus, or none for the plain form.
EncodedReply EncodeStatusReply(const RunSnapshot& snapshot, const std::vector<size_t>* since);

// A time as RFC 3339 UTC with milliseconds: "2026-12-17T09:26:27.123Z".
std::string FormatTime(Clock::time_point at);

}  // namespace velmo::run
