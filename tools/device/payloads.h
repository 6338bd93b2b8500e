// The device's side of the payload formats: what a capture device puts into
// each frame it sends, and how a received command frame is shown as one line.

#ifndef QM_TOOLS_DEVICE_PAYLOADS_H_
#define QM_TOOLS_DEVICE_PAYLOADS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/frame.h"
#include "tools/device/options.h"

namespace qm::device {

// Two bytes the receiver skips, then the JSON object with "name", "camera"
// and, when not empty, "session"; with hello.receipts also "receipts": 1.
Bytes helloPayload(const Hello& hello);

// The JSON object with "name", "rating", "flag" and "color".
std::string cullPayload(const Cull& cull);

// The largest content a file frame can carry under `name`: the payload
// length field is 32 bits and also covers the name and its length.
uint64_t maxFileContent(size_t nameBytes);

// Everything of a file frame that comes before the content: the frame header
// (type 1, length 2 + name + content) and the name with its 16-bit
// little-endian length. Nothing when the name is longer than 65,535 bytes or
// the content does not fit (see maxFileContent).
std::optional<Bytes> fileFramePrefix(const std::string& name, uint64_t contentSize);

// The 8-byte header of a frame of `type` whose payload is `length` bytes.
Bytes frameHeader(MessageType type, uint32_t length);

// One line of JSON (no line end) for a command frame's payload: the command
// itself, compact, when it is valid UTF-8 JSON; otherwise an object
// {"invalid": TEXT} holding the bytes as text (invalid UTF-8 replaced by
// U+FFFD), so every received frame yields exactly one parseable line.
std::string commandLine(std::span<const uint8_t> payload);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_PAYLOADS_H_
