// One memory budget for the payloads that every connection together gathers
// in memory (hellos and culls are parsed whole). A payload of more than a
// few kilobytes is gathered only once its bytes are granted from the budget;
// a connection that cannot get them waits, unread, until another frees some,
// in the order they asked. So the memory that peers can make the receiver
// hold for payloads stays bounded however many connect, while a small
// payload (what devices send) never waits for a large one.

#ifndef QM_PROTOCOL_PAYLOAD_BUDGET_H_
#define QM_PROTOCOL_PAYLOAD_BUDGET_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace qm {

class PayloadBudget {
 public:
  // Payloads up to this size are gathered without asking: they fit in what
  // the connection reads ahead anyway.
  static constexpr size_t kUncounted = 16 * 1024;
  // The budget of the receiver: four of the largest parsed payloads.
  static constexpr size_t kDefaultTotal = 4 * 1024 * 1024;

  // Bytes granted to one payload; gives them back when destroyed.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { reset(); }
    void reset();

   private:
    friend class PayloadBudget;
    Grant(PayloadBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    PayloadBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };
  using Granted = std::function<void(Grant)>;

  explicit PayloadBudget(size_t total = kDefaultTotal) : total_(total) {}
  PayloadBudget(const PayloadBudget&) = delete;
  PayloadBudget& operator=(const PayloadBudget&) = delete;

  // Calls `granted` with `bytes` (at most the total; a payload is never
  // larger than what the reader parses) once they are free and every earlier
  // request has been served: at once, before returning, when they are free
  // now and nobody waits; else from the Grant's destruction that frees them.
  // A payload of kUncounted bytes or less is granted at once, counting
  // nothing.
  void acquire(size_t bytes, Granted granted);

  size_t inUse() const { return inUse_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  struct Request {
    size_t bytes;
    Granted granted;
  };
  void release(size_t bytes);
  void serveWaiting();

  size_t total_;
  size_t inUse_ = 0;
  bool serving_ = false;
  // One request per connection at most (a reader asks for one payload at a
  // time), so it grows with the connections, never with what one sends.
  std::deque<Request> waiting_;
};

}  // namespace qm

#endif  // QM_PROTOCOL_PAYLOAD_BUDGET_H_
