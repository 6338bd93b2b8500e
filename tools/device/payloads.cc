// Payload building for quillmarsh-device; see payloads.h.

#include "tools/device/payloads.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qm::device {

using Json = nlohmann::ordered_json;

// Builds the bytes that go into protocol frames and turns received command payloads into printable
// lines. Hello and cull data become compact JSON with keys in insertion order. A file frame is
// only started here: fileFramePrefix() returns everything before the content, after checking
// against maxFileContent() that the total fits the 32-bit length.
Bytes helloPayload(const Hello& hello) {
  Json j = {{"name", hello.name}, {"camera", hello.camera}};
  if (!hello.session.empty()) j["session"] = hello.session;
  if (hello.receipts) j["receipts"] = 1;
  std::string text = j.dump();
  // The first two bytes stay zero; the JSON text starts at offset 2.
  Bytes out(2 + text.size(), 0);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

std::string cullPayload(const Cull& cull) {
  Json j = {{"name", cull.name}, {"rating", cull.rating}, {"flag", cull.flag},
            {"color", cull.color}};
  return j.dump();
}

uint64_t maxFileContent(size_t nameBytes) {
  // 0 also stands for a name too long for its 16-bit length, so callers that allow empty content
  // must check the name themselves.
  if (nameBytes > UINT16_MAX) return 0;
  return UINT32_MAX - 2 - static_cast<uint64_t>(nameBytes);
}

Bytes frameHeader(MessageType type, uint32_t length) {
  auto header = encodeFrameHeader(static_cast<uint8_t>(type), length);
  return Bytes(header.begin(), header.end());
}

std::optional<Bytes> fileFramePrefix(const std::string& name, uint64_t contentSize) {
  if (name.size() > UINT16_MAX || contentSize > maxFileContent(name.size())) return std::nullopt;
  // The length counts content that is not in the returned bytes: a 5-byte name and 1000 content
  // bytes give 2 + 5 + 1000 = 1007.
  Bytes out = frameHeader(MessageType::file,
                          static_cast<uint32_t>(2 + name.size() + contentSize));
  auto nameLength = encodeFileNameLength(static_cast<uint16_t>(name.size()));
  out.insert(out.end(), nameLength.begin(), nameLength.end());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::string commandLine(std::span<const uint8_t> payload) {
  std::string text(payload.begin(), payload.end());
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Dumping again removes line breaks between tokens, so each command stays on one line.
  if (!parsed.is_discarded()) return parsed.dump();
  // Text that is not JSON is wrapped, "abc" becoming {"invalid":"abc"}. The replace handler
  // substitutes malformed UTF-8, on which dump() would otherwise throw.
  return Json{{"invalid", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm::device
