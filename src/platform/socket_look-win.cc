// lookAtSocketNow on Windows: a select() with a zero time-out, which only
// reports and never waits (see socket_look.h).

#include <winsock2.h>

#include "platform/socket_look.h"

namespace qm::platform {

SocketNow lookAtSocketNow(std::uintptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(s, &readable);
  FD_SET(s, &failed);
  timeval now{0, 0};
  int n = ::select(0, &readable, nullptr, &failed, &now);
  if (n == SOCKET_ERROR) return SocketNow::unknown;
  if (n == 0) return SocketNow::quiet;
  return FD_ISSET(s, &failed) ? SocketNow::failed : SocketNow::readable;
}

}  // namespace qm::platform
