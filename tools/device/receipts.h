// The device's side of delivery receipts: the photos a connection that
// asked for receipts has sent, in order, each with the SHA-256 of the bytes
// that went out, matched with the receipts as they come back. It decides
// what to print for each photo and whether the shoot as a whole is stored.
// No I/O: the session feeds it and prints the lines it returns.

#ifndef QM_TOOLS_DEVICE_RECEIPTS_H_
#define QM_TOOLS_DEVICE_RECEIPTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/receipt.h"

namespace qm::device {

// The line for one photo's receipt, given the digest of what was sent:
// "stored as FILE (sha256 ok)" (FILE under "SESSION/" when it went into a
// session folder), "stored as FILE (sha256 differs: sent X, stored Y)", or
// "not stored: REASON (NAME)". `good` tells whether the photo is stored with
// the bytes sent.
std::string receiptLine(const Receipt& receipt, const std::string& sentSha256, bool* good);

class ReceiptLedger {
 public:
  // A photo with content (a file message without content gets no receipt)
  // is about to be sent under `name`; returns its place.
  size_t expect(std::string name);

  // All of the photo's bytes went out; `sha256` is their digest in
  // lower-case hexadecimal. Returns the lines that can now be printed.
  std::vector<std::string> sent(size_t place, std::string sha256);

  // One receipt frame's payload. Returns the lines that can now be printed.
  // A payload this device does not know is ignored, as later versions may
  // add events.
  std::vector<std::string> receive(std::span<const uint8_t> payload);

  // Photos sent or being sent without a receipt so far.
  size_t outstanding() const { return photos_.size() - receipted_; }

  // At the end of the connection: a "no receipt: NAME" line for each photo
  // without one. Afterwards failure() tells whether the shoot failed.
  std::vector<std::string> finish();

  // Empty when every photo is stored with the bytes sent; otherwise one
  // line saying how many are not.
  std::string failure() const;

 private:
  struct Photo {
    std::string name;
    std::optional<std::string> sha256;
    std::optional<Receipt> receipt;
  };
  std::vector<std::string> printable();

  std::vector<Photo> photos_;
  size_t receipted_ = 0;  // photos with a receipt: the first ones, in order
  size_t printed_ = 0;    // photos whose line was printed
  size_t bad_ = 0;        // not stored, stored with other bytes, or no receipt
  bool on_ = false;       // the receiver said receipts are on
  std::string mismatch_;  // a receipt that names another photo than expected
};

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_RECEIPTS_H_
