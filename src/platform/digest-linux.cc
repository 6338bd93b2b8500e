// SHA-256 through OpenSSL's libcrypto (EVP interface), which uses the
// processor's SHA instructions where it has them; see digest.h.

#include <openssl/evp.h>

#include "platform/digest.h"

namespace qm {

struct Sha256::State {
  ~State() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

namespace sha256_platform {

std::unique_ptr<Sha256::State> begin() {
  auto s = std::make_unique<Sha256::State>();
  if (!s->ctx || EVP_DigestInit_ex(s->ctx, EVP_sha256(), nullptr) != 1) return nullptr;
  return s;
}

bool feed(Sha256::State& s, const uint8_t* data, size_t size) {
  return EVP_DigestUpdate(s.ctx, data, size) == 1;
}

bool end(Sha256::State& s, Sha256Digest& out) {
  unsigned int length = 0;
  return EVP_DigestFinal_ex(s.ctx, out.data(), &length) == 1 && length == out.size();
}

}  // namespace sha256_platform

// Here, where the platform's State is complete.
Sha256::Sha256() : state_(sha256_platform::begin()) {}
Sha256::~Sha256() = default;

}  // namespace qm
