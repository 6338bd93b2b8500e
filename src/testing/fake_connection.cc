// Scripted connection; see fake_connection.h.

#include "testing/fake_connection.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace qm::testing {

FakeConnection& FakeConnection::piece(Bytes bytes) {
  script_.push_back(Step{std::move(bytes), false, std::nullopt});
  return *this;
}

FakeConnection& FakeConnection::piece(std::string_view bytes) {
  return piece(toBytes(bytes));
}

// `size` must not be zero, or the loop never advances. Ten bytes with size 4 become steps of 4, 4
// and 2; empty `bytes` add no step.
FakeConnection& FakeConnection::pieces(const Bytes& bytes, size_t size) {
  for (size_t at = 0; at < bytes.size(); at += size) {
    size_t n = std::min(size, bytes.size() - at);
    piece(Bytes(bytes.begin() + at, bytes.begin() + at + n));
  }
  return *this;
}

FakeConnection& FakeConnection::endOfStream(Bytes lastBytes) {
  script_.push_back(Step{std::move(lastBytes), true, std::nullopt});
  return *this;
}

FakeConnection& FakeConnection::error(std::string text, Bytes lastBytes) {
  script_.push_back(Step{std::move(lastBytes), false, std::move(text)});
  return *this;
}

void FakeConnection::receive(size_t /*minimum*/, size_t maximum,
                             ReceiveCompletion completion) {
  maximums_.push_back(maximum);
  // Holds one receive at a time, so callers wait for its completion before asking again.
  pending_.emplace(maximum, std::move(completion));
  asio::post(io_, [self = shared_from_this()] { self->deliver(); });
}

void FakeConnection::deliver() {
  // receive() and cancel() each post a call here, so the later one may find the receive already
  // answered.
  if (!pending_) return;
  if (cancelled_) {
    auto c = std::move(pending_->second);
    pending_.reset();
    c({}, false, std::string("cancelled"));
    return;
  }
  if (script_.empty()) {
    if (!endWhenDrained_) return;  // stays pending
    auto c = std::move(pending_->second);
    pending_.reset();
    c({}, true, std::nullopt);
    return;
  }
  Step& step = script_.front();
  size_t maximum = pending_->first;
  // Emptied before the completion runs, because that may call receive() again and fill `pending_`
  // anew.
  auto c = std::move(pending_->second);
  pending_.reset();
  // A 10-byte step read with maximum 4 goes out as 4, 4 and 2 bytes; its end or error is reported
  // only with the last 2.
  if (step.bytes.size() > maximum) {
    // Hand over what was asked for; the rest stays for the next receive.
    Bytes head(step.bytes.begin(), step.bytes.begin() + maximum);
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + maximum);
    c(head, false, std::nullopt);
    return;
  }
  // Moved out first, since pop_front() destroys what `step` refers to.
  Step taken = std::move(step);
  script_.pop_front();
  c(taken.bytes, taken.endOfStream, taken.error);
}

void FakeConnection::send(Bytes bytes, SendCompletion completion) {
  if (!cancelled_) sent_.push_back(std::move(bytes));
  if (completion) {
    // Fixed at the call: a send made before cancel() still reports success, even if its completion
    // runs afterwards.
    bool gone = cancelled_;
    asio::post(io_, [completion = std::move(completion), gone] {
      completion(gone ? std::optional<std::string>("cancelled") : std::nullopt);
    });
  }
}

void FakeConnection::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto self = shared_from_this();
  asio::post(io_, [self] {
    // A receive still waiting ends with "cancelled" before the handler hears of the state.
    self->deliver();
    if (self->handler_) self->handler_(self, ConnectionState::cancelled, "");
  });
}

}  // namespace qm::testing
