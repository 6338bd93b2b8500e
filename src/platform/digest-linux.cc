// SHA-256 through OpenSSL's libcrypto (EVP interface), which uses the
// processor's SHA instructions where it has them; see digest.h.

#include <openssl/evp.h>

#include "platform/digest.h"

namespace qm {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->failed = state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const uint8_t* data, size_t size) {
  if (state_->failed || state_->finished || size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
}

std::optional<Sha256Digest> Sha256::finish() {
  if (state_->failed || state_->finished) {
    state_->finished = true;
    return std::nullopt;
  }
  state_->finished = true;
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
    return std::nullopt;
  return out;
}

}  // namespace qm
