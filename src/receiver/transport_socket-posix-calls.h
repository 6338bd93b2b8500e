// The socket calls in which POSIX systems differ, for
// transport_socket-posix.cc: each system's form is in its own file
// (transport_socket-posix-linux.cc, transport_socket-posix-apple.cc), chosen
// in CMake.

#ifndef QM_RECEIVER_TRANSPORT_SOCKET_POSIX_CALLS_H_
#define QM_RECEIVER_TRANSPORT_SOCKET_POSIX_CALLS_H_

#include <optional>

#include "receiver/transport.h"

namespace qm::transport_socket::posix {

// Sets the keep-alive idle time, and the time after which unacknowledged
// data ends the connection, on the socket `fd` (keep-alive itself is already
// on; its interval and count have the same names everywhere). Failures are
// ignored.
void setKeepaliveIdleAndUserTimeout(int fd, const TcpOptions& options);

// Whether the socket `fd` shows, without waiting, that the peer has shut its
// side down or the connection has failed, even with data still unread; or
// nothing when the system cannot tell that way.
std::optional<bool> endShownDespiteUnreadData(int fd);

}  // namespace qm::transport_socket::posix

#endif  // QM_RECEIVER_TRANSPORT_SOCKET_POSIX_CALLS_H_
