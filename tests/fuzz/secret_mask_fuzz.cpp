// Masking of a step's output: any secret, any text, any cut. Whole lines
// never keep a secret that holds no "*" (the mask's own character could
// otherwise join its neighbours into a new occurrence).
//
// Input: one byte for the secret's length (4 to 35) and the piece's cuts,
// then the secret, then the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/secret_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t length = 4 + (data[0] & 0x1F);
  const velmo::LinePiece piece{.cutBefore = (data[0] & 0x20) != 0, .cutAfter = (data[0] & 0x40) != 0};
  if (size < 1 + length) return 0;
  const std::string secret(reinterpret_cast<const char*>(data + 1), length);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + length), size - 1 - length);
  const velmo::run::SecretMask mask({secret});
  const std::string masked = mask.Apply(text, piece);
  if (secret.find('*') == std::string::npos && masked.find(secret) != std::string::npos) std::abort();
  if (text.find(secret) != std::string::npos && masked == text) std::abort();
  return 0;
}
