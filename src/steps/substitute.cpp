#include "steps/substitute.h"

#include "common/trim.h"

namespace velmo::steps {

std::string Substitute(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
  std::string text(tmpl);
  // Nothing before the first "{{" changes in a pass, and the byte right before
  // it is not "{" (or the pair would start there), so each search can start
  // where the previous placeholder was.
  size_t from = 0;
  for (size_t replacements = 0; replacements < kMaxReplacements; ++replacements) {
    const size_t open = text.find("{{", from);
    if (open == std::string::npos) return text;
    // Searching from the "{{" itself: the earliest "}}" can only start right
    // behind it, so "{{}}" has the empty key.
    const size_t close = text.find("}}", open);
    if (close == std::string::npos) return text;
    const std::string key(TrimSpace(std::string_view(text).substr(open + 2, close - open - 2)));
    const auto it = vars.find(key);
    const std::string_view value = it == vars.end() ? std::string_view() : std::string_view(it->second);
    const size_t placeholder = close + 2 - open;
    if (text.size() - placeholder + value.size() > kMaxSubstitutedSize) return text;
    text.replace(open, placeholder, value);
    from = open;
  }
  return text;
}

}  // namespace velmo::steps
