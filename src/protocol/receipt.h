// Delivery receipts: the frames (type 8) by which a receiver tells a device
// that asked for them what became of each of its photos. Every payload is
// one compact JSON object whose "event" says what it reports:
//
//   {"event":"receipts","version":1}   receipts are on for this connection
//   {"event":"stored","name":N,"file":F,"session":S,"bytes":B,"sha256":H}
//   {"event":"failed","name":N,"bytes":B,"expected":C,"reason":R}
//
// N is the name as the device sent it, F the stored file's name, S the
// session folder's name ("" for the output folder), H the SHA-256 of the
// stored bytes in lower-case hexadecimal; B the bytes stored (or, failed,
// received), C the content length the message declared, R why the photo was
// not stored. Encoding and decoding are pure functions, shared by the
// receiver and the device simulator.

#ifndef QM_PROTOCOL_RECEIPT_H_
#define QM_PROTOCOL_RECEIPT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The version of the receipt events this receiver sends.
inline constexpr int kReceiptsVersion = 1;

// The first receipt frame of a connection that asked: sent right after the
// hello reply.
inline constexpr std::string_view kReceiptsOnEvent = R"({"event":"receipts","version":1})";

struct Receipt {
  enum class Event { receiptsOn, stored, failed };
  Event event = Event::stored;
  int64_t version = 0;   // receiptsOn
  std::string name;      // stored, failed
  std::string file;      // stored
  std::string session;   // stored
  int64_t bytes = 0;     // stored, failed
  int64_t expected = 0;  // failed
  std::string sha256;    // stored
  std::string reason;    // failed
};

// The payload of `receipt`: exactly the members of its event, in the order
// shown above, without white space. Text that is not valid UTF-8 has each
// bad sequence replaced by U+FFFD.
std::string encodeReceipt(const Receipt& receipt);

// A receipt payload read back: nothing when it is not a JSON object with a
// known "event" and that event's members of the right types.
std::optional<Receipt> decodeReceipt(std::span<const uint8_t> payload);

}  // namespace qm

#endif  // QM_PROTOCOL_RECEIPT_H_
