// The Linux forms of the socket calls that differ between POSIX systems.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "receiver/transport_socket-posix-calls.h"

namespace qm::transport_socket::posix {

void setKeepaliveIdleAndUserTimeout(int fd, const TcpOptions& options) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepaliveIdle, sizeof(int));
  if (options.userTimeoutMs > 0)
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &options.userTimeoutMs, sizeof(int));
}

std::optional<bool> endShownDespiteUnreadData(int fd) {
  // POLLRDHUP: the peer shut its side down, even with data still unread.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace qm::transport_socket::posix
