// Receipt payloads: the exact bytes a device parses, and what a device-side
// reader accepts.

#include "protocol/receipt.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The span borrows the bytes of `s`, which must outlive it; a temporary string lasts until the end
// of the full expression, long enough for a decodeReceipt call within it.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Leaves `expected` at its default 0, which decoding a stored event also leaves, so the round trip
// below can compare it.
Receipt stored(std::string name, std::string file, std::string session, int64_t bytes,
               std::string hex) {
  Receipt r;
  r.event = Receipt::Event::stored;
  r.name = std::move(name);
  r.file = std::move(file);
  r.session = std::move(session);
  r.bytes = bytes;
  r.sha256 = std::move(hex);
  return r;
}

// File, session and hash stay empty, as they do when a failed event is decoded.
Receipt failed(std::string name, int64_t bytes, int64_t expected, std::string reason) {
  Receipt r;
  r.event = Receipt::Event::failed;
  r.name = std::move(name);
  r.bytes = bytes;
  r.expected = expected;
  r.reason = std::move(reason);
  return r;
}

TEST(Receipt, EncodesCompactJsonInMemberOrder) {
  // Built from kReceiptsVersion but compared with the literal kReceiptsOnEvent, so changing one
  // constant without the other fails here.
  Receipt on;
  on.event = Receipt::Event::receiptsOn;
  on.version = kReceiptsVersion;
  struct Case {
    Receipt receipt;
    std::string json;
  } cases[] = {
      {on, std::string(kReceiptsOnEvent)},
      {stored("a.jpg", "a-1.jpg", "Day 1", 5, "ab01"),
       R"({"event":"stored","name":"a.jpg","file":"a-1.jpg","session":"Day 1","bytes":5,"sha256":"ab01"})"},
      {stored("", "-1", "", 1, "00"),
       R"({"event":"stored","name":"","file":"-1","session":"","bytes":1,"sha256":"00"})"},
      {failed("q\"\\\x01 \xC3\xA9.jpg", 0, 4294967293, "could not write: No space left on device"),
       "{\"event\":\"failed\",\"name\":\"q\\\"\\\\\\u0001 \xC3\xA9.jpg\",\"bytes\":0,"
       "\"expected\":4294967293,\"reason\":\"could not write: No space left on device\"}"},
      // A reason in a system's own words need not be UTF-8: still one
      // parseable object.
      {failed("b", 1, 2, "bad \xFF"),
       "{\"event\":\"failed\",\"name\":\"b\",\"bytes\":1,\"expected\":2,\"reason\":\"bad "
       "\xEF\xBF\xBD\"}"},
  };
  // Each case is checked as exact bytes, then read back. The expected length 4294967293 does not
  // fit in 32 signed bits, so it also shows that counts keep their 64 bits both ways.
  for (const Case& c : cases) {
    std::string json = encodeReceipt(c.receipt);
    EXPECT_EQ(json, c.json);
    // The reason is not among the members compared: in the last case its \xFF comes back as
    // U+FFFD, no longer equal to what went in.
    std::optional<Receipt> back = decodeReceipt(bytesOf(json));
    // Must stop the test on failure, since the lines below dereference `back`.
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(back->event, c.receipt.event);
    EXPECT_EQ(back->bytes, c.receipt.bytes);
    EXPECT_EQ(back->expected, c.receipt.expected);
    EXPECT_EQ(back->file, c.receipt.file);
    EXPECT_EQ(back->session, c.receipt.session);
    EXPECT_EQ(back->sha256, c.receipt.sha256);
  }
}

TEST(Receipt, DecodeRefusesWhatIsNotAReceipt) {
  // In order: text that does not parse, a value that is no object, an absent or unknown event,
  // then known events with a member missing, of the wrong type, negative, fractional or null, and
  // last an event that is no string.
  const char* cases[] = {
      "",
      "not json",
      "[1]",
      R"({"cmd":"requestState"})",
      R"({"event":"later","name":"a"})",
      R"({"event":"receipts"})",
      R"({"event":"receipts","version":"1"})",
      R"({"event":"stored","name":"a","file":"a","session":"","bytes":1})",
      R"({"event":"stored","name":"a","file":"a","session":"","bytes":-1,"sha256":"00"})",
      R"({"event":"stored","name":"a","file":"a","session":"","bytes":1.5,"sha256":"00"})",
      R"({"event":"failed","name":"a","bytes":0,"expected":1,"reason":null})",
      R"({"event":1})",
  };
  for (const char* text : cases)
    EXPECT_FALSE(decodeReceipt(bytesOf(text)).has_value()) << text;
}

}  // namespace
}  // namespace qm
