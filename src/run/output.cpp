#include "run/output.h"

#include <algorithm>

#include "common/json_text.h"
#include "common/letter_case.h"
#include "common/utf8.h"

namespace velmo::run {

EncodedLine EncodeLine(std::string_view line) {
  EncodedLine encoded;
  encoded.text.reserve(line.size() + 2);
  AppendJsonStringContent(encoded.text, line);
  encoded.text += "\\n";
  encoded.rawSize = line.size() + 1;
  return encoded;
}

void OutputView::AppendEncodedTo(std::string& out) const {
  out.reserve(out.size() + encodedSize_);
  for (const auto& block : blocks_) out += block->encoded;
}

namespace {

// Up to this size, a step's first block grows as its lines come.
constexpr size_t kSmallBlock = 4 * 1024;

// The raw bytes that the encoded unit at the start of text stands for, and
// the unit's length in the encoded text. A unit is an escape or one
// character kept as it is (the encoder keeps only valid UTF-8).
struct Unit {
  size_t raw;
  size_t encoded;
};

Unit UnitAt(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == '\\' && text.size() >= 2) {
    if (text[1] != 'u') return {1, 2};
    // \u2028 and \u2029 stand for three bytes; every other \u escape (a
    // control character, "<", ">", "&", or \ufffd for an invalid byte) for one.
    const std::string_view hex = text.substr(2, 4);
    return {hex == "2028" || hex == "2029" ? size_t{3} : size_t{1}, std::min<size_t>(6, text.size())};
  }
  if (c < 0x80) return {1, 1};
  const size_t n = std::max<size_t>(1, ValidUtf8Length(text));
  return {n, n};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that encoded text (JSON string content) stands for, up to the
// first `limit` of them.
std::string Decode(std::string_view encoded, size_t limit) {
  std::string out;
  out.reserve(std::min(encoded.size(), limit));
  size_t i = 0;
  while (i < encoded.size() && out.size() < limit) {
    const char c = encoded[i];
    if (c != '\\' || i + 1 == encoded.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = encoded[i + 1];
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = 0;
        size_t digits = 0;
        for (; digits < 4 && i + digits < encoded.size(); ++digits) {
          const int d = HexDigit(encoded[i + digits]);
          if (d < 0) break;
          code = code * 16 + static_cast<unsigned>(d);
        }
        if (digits == 4) {
          AppendUtf8(out, code);
          i += 4;
        } else {
          out += "\\u";
        }
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  if (out.size() > limit) out.erase(limit);
  return out;
}

// Where the lines of a block's encoded text start, and its end: a block
// holds whole lines, each ending in an escaped line feed. Only the escapes are
// looked at, so a block of one long line costs a scan.
void FindLineStarts(std::string_view encoded, std::vector<size_t>& starts) {
  starts.assign(1, 0);
  if (encoded.size() > OutputStore::kBlockSize) {
    // Only a single line makes a block longer than kBlockSize (Append).
    starts.push_back(encoded.size());
    return;
  }
  for (size_t at = encoded.find('\\'); at != std::string_view::npos && at + 1 < encoded.size();
       at = encoded.find('\\', at)) {
    const char e = encoded[at + 1];
    at += e == 'u' ? 6 : 2;
    if (e == 'n') starts.push_back(at);
  }
}

}  // namespace

std::vector<std::string> OutputView::LastLines(size_t count, size_t maxLineSize) const {
  std::vector<std::string> newestFirst;
  std::vector<size_t> starts;
  for (size_t b = blocks_.size(); b-- > 0 && newestFirst.size() < count;) {
    // Only the part of a line that is kept is decoded.
    const std::string_view encoded = blocks_[b]->encoded;
    FindLineStarts(encoded, starts);
    for (size_t i = starts.size() - 1; i-- > 0 && newestFirst.size() < count;) {
      const size_t end = starts[i + 1] - 2;  // before the line's own "\n"
      newestFirst.push_back(Decode(encoded.substr(starts[i], end - starts[i]), maxLineSize));
    }
  }
  return {newestFirst.rbegin(), newestFirst.rend()};
}

LineSearch OutputView::Search(std::string_view query, size_t fromLine, size_t maxLines,
                              std::chrono::steady_clock::time_point deadline) const {
  LineSearch found;
  if (query.empty()) return found;
  const std::string wanted = Lower(query);
  std::vector<size_t> starts;
  size_t line = 0;  // lines looked at so far
  for (const auto& block : blocks_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      found.complete = false;
      break;
    }
    const std::string_view encoded = block->encoded;
    FindLineStarts(encoded, starts);
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      ++line;
      const size_t end = starts[i + 1] - 2;  // before the line's own "\n"
      const std::string text = Lower(Decode(encoded.substr(starts[i], end - starts[i]), std::string::npos));
      if (text.find(wanted) == std::string::npos) continue;
      ++found.count;
      if (line >= fromLine && found.lines.size() < maxLines) found.lines.push_back(line);
    }
  }
  return found;
}

OutputView::Position OutputView::Locate(size_t rawOffset) const {
  if (rawOffset >= rawSize_) return Position{.rawOffset = rawSize_, .block = blocks_.size(), .encoded = 0};
  size_t blockStart = 0;  // raw offset of the block's first byte
  size_t b = 0;
  while (b < blocks_.size() && blockStart + blocks_[b]->rawSize <= rawOffset) blockStart += blocks_[b++]->rawSize;
  if (b == blocks_.size()) return Position{.rawOffset = rawSize_, .block = blocks_.size(), .encoded = 0};
  const std::string_view encoded = blocks_[b]->encoded;
  size_t raw = blockStart;
  size_t pos = 0;
  while (pos < encoded.size()) {
    const Unit unit = UnitAt(encoded.substr(pos));
    if (raw + unit.raw > rawOffset) break;
    raw += unit.raw;
    pos += unit.encoded;
  }
  return Position{.rawOffset = raw, .block = b, .encoded = pos};
}

void OutputStore::CloseOpenBlock() {
  if (open_.encoded.empty()) return;
  full_.push_back(std::make_shared<const OutputBlock>(std::move(open_)));
  open_ = OutputBlock{};
}

void OutputStore::Append(EncodedLine line) {
  openCopy_.reset();
  if (!open_.encoded.empty() && open_.encoded.size() + line.text.size() > kBlockSize) CloseOpenBlock();
  rawSize_ += line.rawSize;
  encodedSize_ += line.text.size();
  if (open_.encoded.empty() && line.text.size() >= kBlockSize) {
    open_.encoded = std::move(line.text);
  } else {
    // A step that prints a line or two holds a few bytes, not a whole block
    // (a feature of 2,000 short steps would otherwise reserve 128 MiB): the
    // first block grows as a string does while it is small. Past that, and
    // for every later block, the whole block is reserved at once, so that a
    // long output leaves no trail of outgrown buffers behind.
    const size_t needed = open_.encoded.size() + line.text.size();
    if (needed > open_.encoded.capacity()) {
      const bool small = full_.empty() && needed <= kSmallBlock;
      open_.encoded.reserve(small ? std::max(needed, 2 * open_.encoded.capacity()) : kBlockSize);
    }
    open_.encoded += line.text;
  }
  open_.rawSize += line.rawSize;
  if (open_.encoded.size() >= kBlockSize) CloseOpenBlock();
}

OutputView OutputStore::View() const {
  std::vector<std::shared_ptr<const OutputBlock>> blocks;
  blocks.reserve(full_.size() + 1);
  blocks = full_;
  if (!open_.encoded.empty()) {
    if (!openCopy_) openCopy_ = std::make_shared<const OutputBlock>(open_);
    blocks.push_back(openCopy_);
  }
  return OutputView(std::move(blocks), rawSize_, encodedSize_);
}

}  // namespace velmo::run
