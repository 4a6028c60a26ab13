#include "steps/substitute.h"

#include <vector>

#include <fmt/format.h>

#include "common/trim.h"

namespace velmo::steps {
namespace {

// The text still to scan, as a stack of pieces whose top is its front: the
// rest of the template or of a value, with the values spliced in since on top.
// The substitution never copies a value into the text; it scans each byte of
// the template and of every spliced value once.
class PendingText {
 public:
  explicit PendingText(std::string_view tmpl) {
    if (!tmpl.empty()) pieces_.push_back(tmpl);
  }

  bool Empty() const { return pieces_.empty(); }
  std::string_view Front() const { return pieces_.back(); }
  void Drop(size_t n) {
    pieces_.back().remove_prefix(n);
    if (pieces_.back().empty()) pieces_.pop_back();
  }
  void Push(std::string_view piece) {
    if (!piece.empty()) pieces_.push_back(piece);
  }

  // Moves bytes to out up to and including the first occurrence of two
  // successive c (which may lie in different pieces); the pair itself is
  // dropped. False when there is none: then everything has been moved.
  bool MoveUntilPair(char c, std::string& out) {
    bool held = false;  // the last byte moved was a c that may start the pair
    while (!Empty()) {
      const std::string_view piece = Front();
      if (held && piece[0] == c) {
        out.pop_back();
        Drop(1);
        return true;
      }
      const size_t at = piece.find(c);
      if (at == std::string_view::npos) {
        out.append(piece);
        held = false;
        Drop(piece.size());
        continue;
      }
      if (at + 1 < piece.size() && piece[at + 1] == c) {
        out.append(piece.substr(0, at));
        Drop(at + 2);
        return true;
      }
      out.append(piece.substr(0, at + 1));
      held = at + 1 == piece.size();
      Drop(at + 1);
    }
    return false;
  }

 private:
  std::vector<std::string_view> pieces_;
};

}  // namespace

Result<std::string> Substitute(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
  // Nothing before the first "{{" changes in a pass, and the byte right before
  // it is not "{" (or the pair would start there), so the text before it is
  // final: it goes to out and is never scanned again. What follows the "{{"
  // is the value just spliced in, then the rest of the earlier text.
  std::string out;
  PendingText pending(tmpl);
  size_t replacements = 0;
  size_t spliced = 0;
  std::string key;
  std::string trimmed;
  while (true) {
    if (!pending.MoveUntilPair('{', out)) return out;
    // Searching right behind the "{{": the earliest "}}" can start there, so
    // "{{}}" has the empty key.
    key.clear();
    if (!pending.MoveUntilPair('}', key)) {
      out += "{{";
      out += key;
      return out;
    }
    trimmed.assign(TrimSpace(key));
    const auto it = vars.find(trimmed);
    const std::string_view value = it == vars.end() ? std::string_view() : std::string_view(it->second);
    if (++replacements > kMaxReplacements) {
      return Fail(ErrorKind::kTemplate,
                  fmt::format("template never finishes: stopped after {} replacements", kMaxReplacements));
    }
    spliced += value.size();
    if (spliced > kMaxSplicedBytes) {
      return Fail(ErrorKind::kTemplate, fmt::format("template never finishes: stopped after splicing in {} bytes "
                                                    "of values",
                                                    kMaxSplicedBytes));
    }
    pending.Push(value);
  }
}

}  // namespace velmo::steps
