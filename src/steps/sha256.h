#pragma once

#include <string>
#include <string_view>

namespace velmo::steps {

// The lower-case hexadecimal SHA-256 digest of bytes; "" should the digest
// not be computable (which never matches a published digest).
std::string Sha256Hex(std::string_view bytes);

}  // namespace velmo::steps
