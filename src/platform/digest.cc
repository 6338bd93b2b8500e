// The platform-independent part of the digest interface; see digest.h.

#include "platform/digest.h"

namespace qm {

// Feeds bytes to the platform's hash in pieces of at most kMaxFeed, and lets a failure at any step
// leave a stream that can only finish with nothing.
void Sha256::update(const uint8_t* data, size_t size) {
  while (state_ && !failed_ && !finished_ && size > 0) {
    const size_t n = size < kMaxFeed ? size : kMaxFeed;
    if (!sha256_platform::feed(*state_, data, n)) {
      failed_ = true;
      return;
    }
    data += n;
    size -= n;
  }
}

std::optional<Sha256Digest> Sha256::finish() {
  // Taken before finished_ is set, or the first call too would give nothing.
  const bool usable = state_ && !failed_ && !finished_;
  finished_ = true;
  Sha256Digest out{};
  if (!usable || !sha256_platform::end(*state_, out)) return std::nullopt;
  return out;
}

std::string lowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace qm
