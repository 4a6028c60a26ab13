#pragma once

namespace velmo {

// Where a text stands in its line. A line too long to be handed over whole
// comes in pieces (the process runner cuts lines at 1 MiB); what looks at a
// line as a whole, such as masking, must know where the cuts are.
struct LinePiece {
  bool cutBefore = false;  // it goes on from the previous piece of its line
  bool cutAfter = false;   // its line goes on in the next piece
};

}  // namespace velmo
