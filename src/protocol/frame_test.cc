// Frame encoding and header decoding.

#include "protocol/frame.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Pins the frame header's byte layout, the headers the decoder must refuse, and the agreement of
// encoder and decoder on a real command.
TEST(Frame, EncodesHeaderWithLittleEndianLength) {
  // 258 payload bytes make the two low length bytes differ (0x02, then 0x01), so a swapped byte
  // order would fail.
  Bytes payload(0x0102, 0xAB);
  Bytes f = encodeFrame(7, payload);
  ASSERT_EQ(f.size(), 8u + payload.size());
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8),
            (Bytes{'Q', 'M', 1, 7, 0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(leBytes(0xA1B2C3D4), (std::array<uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(Frame, DecodesOnlyWellFormedHeaders) {
  // Type 200 and the largest 32-bit length count as valid: the decoder checks only size, magic and
  // version, leaving type and length limits to its caller. Rejected rows carry unused zeros for
  // both.
  struct Case {
    Bytes header;
    bool valid;
    uint8_t type;
    uint32_t length;
  } cases[] = {
      {{'Q', 'M', 1, 3, 0x10, 0, 0, 0}, true, 3, 16},
      {{'Q', 'M', 1, 200, 0xFF, 0xFF, 0xFF, 0xFF}, true, 200, 0xFFFFFFFFu},
      {{'Q', 'M', 1, 0, 0, 0, 0, 0}, true, 0, 0},
      {{'M', 'Q', 1, 3, 0, 0, 0, 0}, false, 0, 0},  // magic swapped
      {{'Q', 'M', 2, 3, 0, 0, 0, 0}, false, 0, 0},  // version 2
      {{'Q', 'M', 0, 3, 0, 0, 0, 0}, false, 0, 0},  // version 0
      {{'Q', 'M', 1, 3, 0, 0, 0}, false, 0, 0},     // 7 bytes
      {{'Q', 'M', 1, 3, 0, 0, 0, 0, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto h = decodeFrameHeader(c.header);
    ASSERT_EQ(h.has_value(), c.valid) << testing::PrintToString(c.header);
    if (!h) continue;
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->length, c.length);
  }
}

TEST(Frame, RoundTripsThroughDecode) {
  std::string_view text = "{\"cmd\":\"requestState\"}";
  Bytes f = encodeFrame(static_cast<uint8_t>(MessageType::command),
                        std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Exactly 8 bytes are passed, since the decoder refuses a longer span such as the whole 30-byte
  // frame.
  auto h = decodeFrameHeader(std::span<const uint8_t>(f.data(), 8));
  ASSERT_TRUE(h);
  // The literal 6 fixes the command type's value on the wire, which comparing with the enumerator
  // would not.
  EXPECT_EQ(h->type, 6);
  EXPECT_EQ(h->length, text.size());
  EXPECT_EQ(std::string(f.begin() + 8, f.end()), text);
}

}  // namespace
}  // namespace qm
