// SHA-256 of a byte stream fed piece by piece, through the platform's own
// cryptographic library (libcrypto on Linux, CNG on Windows, CommonCrypto on
// macOS), so that a stored photo's digest is computed from the very bytes
// written, as they are written, without reading the file back.
//
// Threading: one Sha256 is fed by one thread at a time; it may move between
// threads between calls (a worker writes and hashes a chunk, the loop hands
// the next chunk to another worker). Separate objects are independent.

#ifndef QM_PLATFORM_DIGEST_H_
#define QM_PLATFORM_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qm {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes at `data` to the stream.
  void update(const uint8_t* data, size_t size);

  // The digest of every byte fed, or nothing when the library failed at any
  // step (then no digest is ever claimed for the stream). Ends the stream:
  // later calls of update and finish have no effect, and finish gives
  // nothing.
  std::optional<Sha256Digest> finish();

  // The library's context, per platform (digest-<platform>.cc), with the
  // three steps each platform provides: begin (null when the library
  // fails), feed (at most kMaxFeed bytes a call) and end; false on failure.
  struct State;
  static constexpr size_t kMaxFeed = 0xFFFFFFFFu;

 private:
  std::unique_ptr<State> state_;  // null when the library could not begin
  bool failed_ = false;           // a step of the library failed since
  bool finished_ = false;
};

namespace sha256_platform {
std::unique_ptr<Sha256::State> begin();
bool feed(Sha256::State& state, const uint8_t* data, size_t size);
bool end(Sha256::State& state, Sha256Digest& out);
}  // namespace sha256_platform

// `bytes` as lower-case hexadecimal, two digits per byte.
std::string lowerHex(std::span<const uint8_t> bytes);

}  // namespace qm

#endif  // QM_PLATFORM_DIGEST_H_
