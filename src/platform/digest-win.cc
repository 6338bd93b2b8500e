// SHA-256 through Windows' CNG primitives (bcrypt.dll), which come with the
// system; see digest.h.

#include <windows.h>
#include <bcrypt.h>

#include "platform/digest.h"

namespace qm {
namespace {

// The SHA-256 provider, opened once for the process and shared by every
// hash (CNG allows that from any thread); null when it cannot be opened.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE(nullptr);
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  // The hash object's memory is left to the system (allowed since Windows 7).
  state_->failed = provider == nullptr ||
                   !BCRYPT_SUCCESS(BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr,
                                                    0, 0));
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const uint8_t* data, size_t size) {
  // CNG takes at most 2^32 - 1 bytes per call.
  constexpr size_t kMaxPerCall = 0xFFFFFFFFu;
  while (!state_->failed && !state_->finished && size > 0) {
    const ULONG n = static_cast<ULONG>(size < kMaxPerCall ? size : kMaxPerCall);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), n, 0))) {
      state_->failed = true;
      return;
    }
    data += n;
    size -= n;
  }
}

std::optional<Sha256Digest> Sha256::finish() {
  if (state_->failed || state_->finished) {
    state_->finished = true;
    return std::nullopt;
  }
  state_->finished = true;
  Sha256Digest out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
    return std::nullopt;
  return out;
}

}  // namespace qm
