#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// A SHA-256 digest computed piece by piece, for bytes that are never all in
// memory at once (a download on its way to disk); the same system
// cryptography as Sha256. Not copyable; one thread at a time.
class Sha256Hasher {
 public:
  // A hasher with nothing taken in yet. Fails only when the system's
  // cryptography is unusable.
  [[nodiscard]] static Result<Sha256Hasher> New();

  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  // Takes in the next bytes.
  [[nodiscard]] Status Update(std::string_view bytes);
  // The digest of everything taken in; the hasher takes nothing more after it.
  [[nodiscard]] Result<Sha256Digest> Finish();

 private:
  struct State;
  explicit Sha256Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Fills out with bytes from the system's secure random source. Safe to call
// from any thread.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::span<const uint8_t> bytes);

// Whether a and b hold the same bytes, taking the same time whatever bytes
// differ (only the lengths may show), for comparing secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmo::platform
