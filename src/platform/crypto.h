#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of bytes, from the system's cryptography (OpenSSL on
// POSIX, BCrypt on Windows). Fails only when that is unusable. Safe to call
// from any thread.
[[nodiscard]] Result<Sha256Digest> Sha256(std::string_view bytes);

// Fills out with bytes from the system's secure random source. Safe to call
// from any thread.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::span<const uint8_t> bytes);

// Whether a and b hold the same bytes, taking the same time whatever bytes
// differ (only the lengths may show), for comparing secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmo::platform
