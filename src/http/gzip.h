#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::http {

// The body of an answer with its gzip (or zlib) content coding undone, for a
// transport whose system library hands it over still packed. Fails with
// "Error while processing content unencoding: <zlib's reason>" (libcurl's
// wording) when the data is not gzip or zlib, is damaged, or ends early.
// Data after the end of the packed stream is ignored.
[[nodiscard]] Result<std::string> Inflate(std::string_view packed);

}  // namespace velmo::http
