#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto.h"

namespace velmo::platform {
namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

std::string StatusText(NTSTATUS status) { return fmt::format("status 0x{:08x}", static_cast<uint32_t>(status)); }

// The SHA-256 provider, opened once for the process (the pseudo-handle
// BCRYPT_SHA256_ALG_HANDLE is missing from some SDKs' headers). Never closed.
Result<BCRYPT_ALG_HANDLE> Sha256Provider() {
  static const auto kOpened = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return std::make_pair(alg, status);
  }();
  if (!Succeeded(kOpened.second)) return Fail("sha256: open the provider: " + StatusText(kOpened.second));
  return kOpened.first;
}

}  // namespace

Result<Sha256Digest> Sha256(std::string_view bytes) {
  auto alg = Sha256Provider();
  if (!alg) return std::unexpected(alg.error());
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = ::BCryptCreateHash(*alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!Succeeded(status)) return Fail("sha256: " + StatusText(status));
  Sha256Digest digest{};
  auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  size_t left = bytes.size();
  while (Succeeded(status) && left > 0) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(left, 1u << 30));
    status = ::BCryptHashData(hash, data, n, 0);
    data += n;
    left -= n;
  }
  if (Succeeded(status)) status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  ::BCryptDestroyHash(hash);
  if (!Succeeded(status)) return Fail("sha256: " + StatusText(status));
  return digest;
}

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool finished = false;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Result<Sha256Hasher> Sha256Hasher::New() {
  auto alg = Sha256Provider();
  if (!alg) return std::unexpected(alg.error());
  auto state = std::make_unique<State>();
  const NTSTATUS status = ::BCryptCreateHash(*alg, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!Succeeded(status)) {
    state->hash = nullptr;
    return Fail("sha256: " + StatusText(status));
  }
  return Sha256Hasher(std::move(state));
}

Status Sha256Hasher::Update(std::string_view bytes) {
  if (!state_ || state_->finished) return Fail("sha256: the digest is already finished");
  auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  size_t left = bytes.size();
  while (left > 0) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(left, 1u << 30));
    const NTSTATUS status = ::BCryptHashData(state_->hash, data, n, 0);
    if (!Succeeded(status)) return Fail("sha256: " + StatusText(status));
    data += n;
    left -= n;
  }
  return {};
}

Result<Sha256Digest> Sha256Hasher::Finish() {
  if (!state_ || state_->finished) return Fail("sha256: the digest is already finished");
  state_->finished = true;
  Sha256Digest digest{};
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!Succeeded(status)) return Fail("sha256: " + StatusText(status));
  return digest;
}

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Succeeded(status)) return Fail("secure random source unavailable: " + StatusText(status));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velmo::platform
