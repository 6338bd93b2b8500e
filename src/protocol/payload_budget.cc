// The shared budget of gathered payloads; see payload_budget.h.

#include "protocol/payload_budget.h"

#include <algorithm>
#include <utility>

namespace qm {

PayloadBudget::Grant& PayloadBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void PayloadBudget::Grant::reset() {
  if (budget_ == nullptr) return;
  PayloadBudget* budget = budget_;
  budget_ = nullptr;
  budget->release(bytes_);
}

void PayloadBudget::acquire(size_t bytes, Granted granted) {
  if (bytes <= kUncounted) {
    granted(Grant());
    return;
  }
  waiting_.push_back(Request{std::min(bytes, total_), std::move(granted)});
  serveWaiting();
}

void PayloadBudget::release(size_t bytes) {
  inUse_ -= bytes;
  serveWaiting();
}

// Grants from the head while the head fits. A grant handed out here may be
// given back inside its own callback: the loop then goes on with the freed
// bytes instead of starting a second loop inside the first.
void PayloadBudget::serveWaiting() {
  if (serving_) return;
  serving_ = true;
  while (!waiting_.empty() && inUse_ + waiting_.front().bytes <= total_) {
    Request head = std::move(waiting_.front());
    waiting_.pop_front();
    inUse_ += head.bytes;
    head.granted(Grant(this, head.bytes));
  }
  serving_ = false;
}

}  // namespace qm
