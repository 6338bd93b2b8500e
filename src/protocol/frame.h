// The wire format, in both directions: every message is a frame of an 8-byte
// header and a payload of the length the header declares.
//
//   offset  width  field
//   0       1      magic 'Q' (0x51)
//   1       1      magic 'M' (0x4D)
//   2       1      version, always 1
//   3       1      type (MessageType)
//   4       4      payload length, unsigned, little-endian
//   8       len    payload
//
// The file message's payload: the name's length (2 bytes, unsigned,
// little-endian), the name (UTF-8), then the content to the payload's end.
//
// Encoding and decoding use explicit shifts; no struct is laid over a buffer.

#ifndef QM_PROTOCOL_FRAME_H_
#define QM_PROTOCOL_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/connection.h"

namespace qm {

enum class MessageType : uint8_t {
  file = 1,
  cull = 2,
  hello = 3,
  liveFrame = 5,
  command = 6,
  remoteState = 7,
  receipt = 8,  // receiver to device, only to a device that asked (protocol/receipt.h)
};

// The DNS-SD service type under which receivers are advertised and found.
inline constexpr const char* kServiceType = "_quillmarsh._tcp";

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint8_t kMagic0 = 0x51;
inline constexpr uint8_t kMagic1 = 0x4D;
inline constexpr uint8_t kVersion = 1;

// `value` least significant byte first.
inline std::array<uint8_t, 4> leBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

inline uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t readLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct FrameHeader {
  uint8_t type;
  uint32_t length;
};

// The header's type and length when `header` is 8 bytes with the right
// magic and version; nothing otherwise.
std::optional<FrameHeader> decodeFrameHeader(std::span<const uint8_t> header);

// The header of a frame of `type` whose payload is `length` bytes.
std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint8_t type, uint32_t length);

// The width of the file message's name-length prefix.
inline constexpr size_t kFileNameLengthSize = 2;

// The name-length prefix for a name of `nameBytes` bytes, and its value read
// back from the payload's first kFileNameLengthSize bytes.
inline std::array<uint8_t, kFileNameLengthSize> encodeFileNameLength(uint16_t nameBytes) {
  return {static_cast<uint8_t>(nameBytes), static_cast<uint8_t>(nameBytes >> 8)};
}
inline uint16_t decodeFileNameLength(std::span<const uint8_t, kFileNameLengthSize> prefix) {
  return readLe16(prefix.data());
}

// The command a receiver answers every accepted hello with.
inline constexpr std::string_view kRequestStateCommand = R"({"cmd":"requestState"})";

// The hello reply as a whole frame: kRequestStateCommand as a command.
Bytes encodeHelloReply();

// A whole frame: header then payload. Precondition: payload.size() < 2^32.
Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload);

// Sends one frame on `conn` in a single send; errors are dropped silently.
void sendFramed(const ConnPtr& conn, uint8_t type,
                std::span<const uint8_t> payload);
void sendFramed(const ConnPtr& conn, uint8_t type, std::string_view payload);

}  // namespace qm

#endif  // QM_PROTOCOL_FRAME_H_
