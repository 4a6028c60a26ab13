#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmo::steps {

// The most replacements one substitution makes. Each pass replaces one
// placeholder and starts again at the beginning, so a value that contains its
// own placeholder (directly or through other values) would never end; the
// bound stops it. Templates whose passes end by themselves need far fewer.
inline constexpr size_t kMaxReplacements = 100000;
// The longest text a substitution builds before it stops: a cyclic value that
// doubles with every pass must not exhaust memory before the bound is reached.
inline constexpr size_t kMaxSubstitutedSize = 256 * 1024;

// Replaces each "{{ key }}" placeholder with the key's value from vars, in
// passes: find the first "{{", pair it with the first "}}" at or after it, look
// the trimmed key up (missing keys give ""), splice the value in, and start
// again from the beginning. An unmatched "{{" ends the substitution and the
// text so far is returned. When the bounds above are reached, the text as it
// stands then is returned.
std::string Substitute(std::string_view tmpl, const std::map<std::string, std::string>& vars);

}  // namespace velmo::steps
