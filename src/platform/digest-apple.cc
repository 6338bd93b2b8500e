// SHA-256 through CommonCrypto, part of the system library on macOS; see
// digest.h.

#include <CommonCrypto/CommonDigest.h>

#include "platform/digest.h"

namespace qm {

struct Sha256::State {
  CC_SHA256_CTX ctx;
};

namespace sha256_platform {

std::unique_ptr<Sha256::State> begin() {
  auto s = std::make_unique<Sha256::State>();
  if (CC_SHA256_Init(&s->ctx) != 1) return nullptr;
  return s;
}

bool feed(Sha256::State& s, const uint8_t* data, size_t size) {
  return CC_SHA256_Update(&s.ctx, data, static_cast<CC_LONG>(size)) == 1;
}

bool end(Sha256::State& s, Sha256Digest& out) {
  return CC_SHA256_Final(out.data(), &s.ctx) == 1;
}

}  // namespace sha256_platform

// Here, where the platform's State is complete.
Sha256::Sha256() : state_(sha256_platform::begin()) {}
Sha256::~Sha256() = default;

}  // namespace qm
