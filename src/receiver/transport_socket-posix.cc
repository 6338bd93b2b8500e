// The transport's socket calls on POSIX systems; see transport_socket.h.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "receiver/transport_socket.h"

namespace qm {
namespace transport_socket {

void applyOptions(asio::ip::tcp::socket& socket, const TcpOptions& options) {
  int fd = socket.native_handle();
  auto set = [fd](int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  if (!options.enableKeepalive) return;
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, options.keepaliveIdle);
  set(IPPROTO_TCP, TCP_KEEPCNT, options.keepaliveCount);
  set(IPPROTO_TCP, TCP_KEEPINTVL, options.keepaliveInterval);
  if (options.userTimeoutMs > 0) set(IPPROTO_TCP, TCP_USER_TIMEOUT, options.userTimeoutMs);
}

std::string pendingError(asio::ip::tcp::socket& socket) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
      soError == 0)
    return "";
  return std::strerror(soError);
}

bool peerEnded(asio::ip::tcp::socket& socket, bool, std::error_code*) {
  // POLLRDHUP: the peer shut its side down, even with data still unread.
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool isTransientAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

uint8_t* allocateReadBuffer(size_t size) {
  // Mapped on its own, so that freeing it gives the memory back to the
  // system at once instead of leaving a hole in the heap.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void freeReadBuffer(uint8_t* buffer, size_t size) { ::munmap(buffer, size); }

}  // namespace transport_socket

}  // namespace qm
