// The macOS forms of the socket calls that differ between POSIX systems.
// Each call's behaviour relied on is the one its manual page documents, as
// noted.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receiver/transport_socket-posix-calls.h"

namespace qm::transport_socket::posix {

void setKeepaliveIdleAndUserTimeout(int fd, const TcpOptions& options) {
  // tcp(4): TCP_KEEPALIVE is the idle time in seconds before the first
  // keep-alive probe (Linux's TCP_KEEPIDLE); TCP_KEEPINTVL and TCP_KEEPCNT,
  // set by the caller, are the seconds between probes and the probes sent
  // before the connection is dropped.
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &options.keepaliveIdle, sizeof(int));
  // TCP_RXT_CONNDROPTIME: seconds of retransmission without an answer after
  // which the connection is dropped (Linux's TCP_USER_TIMEOUT counts in
  // milliseconds); rounded up so that it never ends sooner.
  if (options.userTimeoutMs > 0) {
    int seconds = (options.userTimeoutMs + 999) / 1000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &seconds, sizeof seconds);
  }
}

std::optional<bool> endShownDespiteUnreadData(int fd) {
  // No POLLRDHUP here. kqueue(2): EVFILT_READ on a socket sets EV_EOF in
  // flags once the read direction has shut down, whether or not data is
  // still unread; the filter runs on registration, so a zero time-out asks
  // for the present state. A queue of its own leaves the loop's alone.
  int kq = ::kqueue();
  if (kq < 0) return std::nullopt;
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, 0, 0, nullptr);
  struct kevent event;
  const timespec now = {0, 0};
  int n = ::kevent(kq, &change, 1, &event, 1, &now);
  ::close(kq);
  // EV_ERROR: the registration itself failed (the error is in `data`).
  if (n < 0 || (n == 1 && (event.flags & EV_ERROR))) return std::nullopt;
  // A reset or failed connection also shuts the read direction (its error in
  // `fflags`).
  return n == 1 && (event.flags & EV_EOF);
}

}  // namespace qm::transport_socket::posix
