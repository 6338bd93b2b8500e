// SHA-256 through the platform's library: known digests, any split of the
// stream, and the end of a stream.

#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

std::optional<std::string> hexOf(const std::string& text, size_t piece) {
  Sha256 h;
  for (size_t at = 0; at < text.size(); at += piece) {
    size_t n = std::min(piece, text.size() - at);
    h.update(reinterpret_cast<const uint8_t*>(text.data() + at), n);
  }
  std::optional<Sha256Digest> d = h.finish();
  if (!d) return std::nullopt;
  return lowerHex(*d);
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // One piece, single bytes (short texts only), and pieces that do not
    // fall on the algorithm's 64-byte blocks.
    for (size_t piece : {c.text.size() + 1, size_t{1}, size_t{63}, size_t{65537}}) {
      if (piece == 1 && c.text.size() > 1000) continue;
      EXPECT_EQ(hexOf(c.text, piece), std::optional<std::string>(c.hex))
          << c.text.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, FinishEndsTheStream) {
  Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_TRUE(h.finish().has_value());
  h.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_FALSE(h.finish().has_value());
}

TEST(Sha256, LowerHex) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa0ff");
  EXPECT_EQ(lowerHex({}), "");
}

}  // namespace
}  // namespace qm
