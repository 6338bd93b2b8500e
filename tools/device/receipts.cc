// Receipts as the device checks them; see receipts.h.

#include "tools/device/receipts.h"

namespace qm::device {

std::string receiptLine(const Receipt& r, const std::string& sentSha256, bool* good) {
  if (r.event != Receipt::Event::stored) {
    *good = false;
    return "not stored: " + r.reason + " (" + r.name + ")";
  }
  const std::string where = r.session.empty() ? r.file : r.session + "/" + r.file;
  *good = r.sha256 == sentSha256;
  if (*good) return "stored as " + where + " (sha256 ok)";
  return "stored as " + where + " (sha256 differs: sent " + sentSha256 + ", stored " + r.sha256 +
         ")";
}

// The place stays valid for the ledger's whole life because photos are only appended, never
// removed or reordered. Call order must match sending order, since receipts are matched by
// position.
size_t ReceiptLedger::expect(std::string name) {
  photos_.push_back(Photo{std::move(name), std::nullopt, std::nullopt});
  return photos_.size() - 1;
}

std::vector<std::string> ReceiptLedger::sent(size_t place, std::string sha256) {
  photos_.at(place).sha256 = std::move(sha256);
  return printable();
}

std::vector<std::string> ReceiptLedger::receive(std::span<const uint8_t> payload) {
  std::optional<Receipt> r = decodeReceipt(payload);
  if (!r) return {};
  if (r->event == Receipt::Event::receiptsOn) {
    on_ = true;
    return {};
  }
  // Receipts come in the order the photos were sent.
  if (receipted_ == photos_.size()) {
    // Only the first mismatch is kept, because one misplaced receipt tends to shift the ones after
    // it too.
    if (mismatch_.empty()) mismatch_ = "a receipt for " + r->name + " that was not sent";
    return {};
  }
  Photo& next = photos_[receipted_];
  if (r->name != next.name && mismatch_.empty())
    mismatch_ = "the receipt for " + next.name + " names " + r->name;
  next.receipt = std::move(*r);
  ++receipted_;
  return printable();
}

std::vector<std::string> ReceiptLedger::printable() {
  std::vector<std::string> lines;
  // A receipt can arrive before sent() has stored the digest, so printing stops at the first photo
  // lacking either. Both sent() and receive() come here, and whichever completes the pair releases
  // the line. With photo 0 waiting for its digest, a complete photo 1 is held back too.
  while (printed_ < receipted_ && photos_[printed_].sha256) {
    const Photo& p = photos_[printed_++];
    bool good = false;
    lines.push_back(receiptLine(*p.receipt, *p.sha256, &good));
    if (!good) ++bad_;
  }
  return lines;
}

std::vector<std::string> ReceiptLedger::finish() {
  std::vector<std::string> lines = printable();
  // Moving printed_ to the end makes a second call add no lines and leave bad_ unchanged.
  for (; printed_ < photos_.size(); ++printed_) {
    lines.push_back("no receipt: " + photos_[printed_].name);
    ++bad_;
  }
  return lines;
}

std::string ReceiptLedger::failure() const {
  // A mismatch outranks the count, since pairing by position can no longer be relied on.
  if (!mismatch_.empty()) return "receipts out of order: " + mismatch_;
  if (bad_ == 0) return "";
  std::string text = std::to_string(bad_) + " of " + std::to_string(photos_.size()) +
                     " photos not confirmed as stored";
  if (!on_) text += " (the receiver does not send receipts)";
  return text;
}

}  // namespace qm::device
