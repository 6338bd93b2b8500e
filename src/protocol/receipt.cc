// Receipt payloads; see receipt.h.

#include "protocol/receipt.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

using ordered = nlohmann::ordered_json;

// False when the key is absent or its value is not a string, null included; `out` then keeps what
// it held.
bool readString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts whole numbers from 0 up: 1.5, "1" and -1 all give false. An integer above the int64_t
// range turns negative in the conversion, so the sign check refuses it too.
bool readCount(const nlohmann::json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return out >= 0;
}

}  // namespace

std::string encodeReceipt(const Receipt& r) {
  // An ordered_json keeps members in the order they are assigned, where plain json would sort them
  // by key; so the assignments below fix the byte order of the payload.
  ordered doc = ordered::object();
  switch (r.event) {
    case Receipt::Event::receiptsOn:
      doc["event"] = "receipts";
      doc["version"] = r.version;
      break;
    case Receipt::Event::stored:
      doc["event"] = "stored";
      doc["name"] = r.name;
      doc["file"] = r.file;
      doc["session"] = r.session;
      doc["bytes"] = r.bytes;
      doc["sha256"] = r.sha256;
      break;
    case Receipt::Event::failed:
      doc["event"] = "failed";
      doc["name"] = r.name;
      doc["bytes"] = r.bytes;
      doc["expected"] = r.expected;
      doc["reason"] = r.reason;
      break;
  }
  // Indent -1 gives the compact form, and `false` leaves valid UTF-8 unescaped. With the default
  // error handler, a bad sequence in a name or reason would throw instead.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Receipt> decodeReceipt(std::span<const uint8_t> payload) {
  // Without exceptions, bad or empty input gives a discarded value, which is no object either, so
  // the next check catches both.
  nlohmann::json doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr,
                                             /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  std::string event;
  if (!readString(doc, "event", event)) return std::nullopt;
  Receipt r;
  // Stays false for an unknown event, so that one is refused like a missing member.
  bool ok = false;
  if (event == "receipts") {
    r.event = Receipt::Event::receiptsOn;
    ok = readCount(doc, "version", r.version);
  } else if (event == "stored") {
    r.event = Receipt::Event::stored;
    ok = readString(doc, "name", r.name) && readString(doc, "file", r.file) &&
         readString(doc, "session", r.session) && readCount(doc, "bytes", r.bytes) &&
         readString(doc, "sha256", r.sha256);
  } else if (event == "failed") {
    r.event = Receipt::Event::failed;
    ok = readString(doc, "name", r.name) && readCount(doc, "bytes", r.bytes) &&
         readCount(doc, "expected", r.expected) && readString(doc, "reason", r.reason);
  }
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace qm
