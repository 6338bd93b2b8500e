// The mDNS libraries' event-loop interface (AvahiPoll) served by an Asio
// io_context, so the DNS-SD backends run on the main loop with no thread of
// their own.
//
// Watches wait on the library's descriptors through stream_descriptor
// async_wait and never own them; timeouts run on steady timers. The library
// may free a watch or timeout from inside its own callback: every pending
// handler holds shared ownership of its record and checks that the record is
// still live and unchanged before calling back.

#ifndef QM_DNSSD_DNSSD_POLL_H_
#define QM_DNSSD_DNSSD_POLL_H_

#include <avahi-common/watch.h>

#include <memory>

namespace asio {
class io_context;
}

namespace qm::dnssd {

class AsioPoll {
 public:
  explicit AsioPoll(asio::io_context& io);
  // Every watch and timeout must have been freed (every library object that
  // uses this poll destroyed) before the poll is.
  ~AsioPoll();
  AsioPoll(const AsioPoll&) = delete;
  AsioPoll& operator=(const AsioPoll&) = delete;

  const AvahiPoll* api() const { return &api_; }
  asio::io_context& io() const { return io_; }

 private:
  asio::io_context& io_;
  AvahiPoll api_;
};

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_POLL_H_
