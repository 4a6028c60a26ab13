#include "run/output.h"

#include "common/json_text.h"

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

void OutputStore::CloseOpenBlock() {
  if (open_.encoded.empty()) return;
  full_.push_back(std::make_shared<const OutputBlock>(std::move(open_)));
  open_ = OutputBlock{};
}

void OutputStore::Append(EncodedLine line) {
  if (!open_.encoded.empty() && open_.encoded.size() + line.text.size() > kBlockSize) CloseOpenBlock();
  rawSize_ += line.rawSize;
  encodedSize_ += line.text.size();
  if (open_.encoded.empty() && line.text.size() >= kBlockSize) {
    open_.encoded = std::move(line.text);
  } else {
    if (open_.encoded.empty()) open_.encoded.reserve(kBlockSize);
    open_.encoded += line.text;
  }
  open_.rawSize += line.rawSize;
  if (open_.encoded.size() >= kBlockSize) CloseOpenBlock();
}

OutputView OutputStore::View() const {
  std::vector<std::shared_ptr<const OutputBlock>> blocks;
  blocks.reserve(full_.size() + 1);
  blocks = full_;
  if (!open_.encoded.empty()) blocks.push_back(std::make_shared<const OutputBlock>(open_));
  return OutputView(std::move(blocks), rawSize_, encodedSize_);
}

}  // namespace velmo::run
