#pragma once

#include <string>
#include <string_view>

namespace velmo::server {

// The clean form of a request path: one "/" between segments, no "." segments,
// each ".." removed together with the segment before it (never above the
// root), a leading "/" always, and a trailing "/" kept when the path had one
// and is not the root after cleaning.
std::string CleanPath(std::string_view path);

}  // namespace velmo::server
