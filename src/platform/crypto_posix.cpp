#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "platform/crypto.h"

namespace velmo::platform {

Result<Sha256Digest> Sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return Fail("sha256: the digest is unavailable");
  }
  return digest;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Result<Sha256Hasher> Sha256Hasher::New() {
  auto state = std::make_unique<State>();
  state->ctx = EVP_MD_CTX_new();
  if (state->ctx == nullptr || EVP_DigestInit_ex(state->ctx, EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: the digest is unavailable");
  }
  return Sha256Hasher(std::move(state));
}

Status Sha256Hasher::Update(std::string_view bytes) {
  if (!state_ || state_->finished) return Fail("sha256: the digest is already finished");
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) return Fail("sha256: the digest is unavailable");
  return {};
}

Result<Sha256Digest> Sha256Hasher::Finish() {
  if (!state_ || state_->finished) return Fail("sha256: the digest is already finished");
  state_->finished = true;
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &size) != 1 || size != digest.size()) {
    return Fail("sha256: the digest is unavailable");
  }
  return digest;
}

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail("secure random source unavailable");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velmo::platform
