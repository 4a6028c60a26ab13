#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::steps {

// Bounds on the work of one substitution. Each pass replaces one placeholder
// and starts again at the beginning, so a value that contains its own
// placeholder (directly or through other values) never lets the passes end;
// these bounds stop it. They count work, not the size of the result: a template
// whose passes end by themselves stays far below them even with values of
// several MiB or hundreds of thousands of placeholders.
inline constexpr size_t kMaxReplacements = 1000000;
// The most bytes of values spliced into the text, in all passes together.
inline constexpr size_t kMaxSplicedBytes = size_t{64} << 20;

// Replaces each "{{ key }}" placeholder with the key's value from vars, in
// passes: find the first "{{", pair it with the first "}}" at or after it, look
// the trimmed key up (missing keys give ""), splice the value in, and start
// again from the beginning. An unmatched "{{" ends the substitution and the
// text so far is returned. Work and memory are linear in the template and the
// values spliced in. Fails with "template never finishes: stopped after <n>
// replacements" (or "... after splicing in <n> bytes of values") when a bound
// above is reached (ErrorKind::kTemplate); nothing of the half-made text is
// returned then.
[[nodiscard]] Result<std::string> Substitute(std::string_view tmpl, const std::map<std::string, std::string>& vars);

}  // namespace velmo::steps
