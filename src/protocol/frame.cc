// Frame encoding, header decoding and sending; see frame.h.

#include "protocol/frame.h"

#include <algorithm>

namespace qm {

std::optional<FrameHeader> decodeFrameHeader(std::span<const uint8_t> header) {
  if (header.size() != kFrameHeaderSize) return std::nullopt;
  if (header[0] != kMagic0 || header[1] != kMagic1 || header[2] != kVersion)
    return std::nullopt;
  return FrameHeader{header[3], readLe32(header.data() + 4)};
}

std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint8_t type, uint32_t length) {
  auto len = leBytes(length);
  return {kMagic0, kMagic1, kVersion, type, len[0], len[1], len[2], len[3]};
}

Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  // Made at its full size, then filled: the header and the payload each go
  // to their fixed place in one allocation.
  Bytes out(kFrameHeaderSize + payload.size());
  auto header = encodeFrameHeader(type, static_cast<uint32_t>(payload.size()));
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

Bytes encodeHelloReply() {
  return encodeFrame(static_cast<uint8_t>(MessageType::command),
                     std::span<const uint8_t>(
                         reinterpret_cast<const uint8_t*>(kRequestStateCommand.data()),
                         kRequestStateCommand.size()));
}

void sendFramed(const ConnPtr& conn, uint8_t type, std::span<const uint8_t> payload) {
  if (!conn || payload.size() > UINT32_MAX) return;
  // One send per frame: two frames never interleave on the wire. The
  // completion ignores errors; a failed connection is handled by its state.
  conn->send(encodeFrame(type, payload), [](const std::optional<std::string>&) {});
}

void sendFramed(const ConnPtr& conn, uint8_t type, std::string_view payload) {
  sendFramed(conn, type,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                      payload.size()));
}

}  // namespace qm
