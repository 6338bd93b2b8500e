// SHA-256 through CommonCrypto, part of the system library on macOS; see
// digest.h.

#include <CommonCrypto/CommonDigest.h>

#include "platform/digest.h"

namespace qm {

struct Sha256::State {
  CC_SHA256_CTX ctx;
  bool failed = false;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->failed = CC_SHA256_Init(&state_->ctx) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const uint8_t* data, size_t size) {
  // CommonCrypto takes at most 2^32 - 1 bytes per call.
  constexpr size_t kMaxPerCall = 0xFFFFFFFFu;
  while (!state_->failed && !state_->finished && size > 0) {
    const CC_LONG n = static_cast<CC_LONG>(size < kMaxPerCall ? size : kMaxPerCall);
    if (CC_SHA256_Update(&state_->ctx, data, n) != 1) {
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
  if (CC_SHA256_Final(out.data(), &state_->ctx) != 1) return std::nullopt;
  return out;
}

}  // namespace qm
