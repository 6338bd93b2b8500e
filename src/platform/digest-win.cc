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
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace sha256_platform {

std::unique_ptr<Sha256::State> begin() {
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  auto s = std::make_unique<Sha256::State>();
  // The hash object's memory is left to the system (allowed since Windows 7).
  if (!provider ||
      !BCRYPT_SUCCESS(BCryptCreateHash(provider, &s->hash, nullptr, 0, nullptr, 0, 0)))
    return nullptr;
  return s;
}

bool feed(Sha256::State& s, const uint8_t* data, size_t size) {
  return BCRYPT_SUCCESS(
      BCryptHashData(s.hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0));
}

bool end(Sha256::State& s, Sha256Digest& out) {
  return BCRYPT_SUCCESS(BCryptFinishHash(s.hash, out.data(), static_cast<ULONG>(out.size()), 0));
}

}  // namespace sha256_platform

// Here, where the platform's State is complete.
Sha256::Sha256() : state_(sha256_platform::begin()) {}
Sha256::~Sha256() = default;

}  // namespace qm
