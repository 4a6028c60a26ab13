#include "steps/sha256.h"

#include "platform/crypto.h"

namespace velmo::steps {

std::string Sha256Hex(std::string_view bytes) {
  auto digest = platform::Sha256(bytes);
  return digest ? platform::HexLower(*digest) : "";
}

}  // namespace velmo::steps
