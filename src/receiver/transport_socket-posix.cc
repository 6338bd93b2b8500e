// The transport's socket calls on POSIX systems; see transport_socket.h. The
// keep-alive times and the look for the peer's end are each system's own
// (transport_socket-posix-linux.cc, transport_socket-posix-apple.cc); the
// portable look below is the fallback where the system's cannot answer.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "receiver/transport_socket-posix-calls.h"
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
  posix::setKeepaliveIdleAndUserTimeout(fd, options);
  set(IPPROTO_TCP, TCP_KEEPCNT, options.keepaliveCount);
  set(IPPROTO_TCP, TCP_KEEPINTVL, options.keepaliveInterval);
}

std::string pendingError(asio::ip::tcp::socket& socket) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
      soError == 0)
    return "";
  return std::strerror(soError);
}

namespace {

std::atomic<bool> portableProbeOnly{false};

// The portable look: hung up, or readable and a peek at one byte finds the
// end of the stream (0) or an error. Unless poll reports a half-closed
// socket as hung up, it misses an end behind data still unread, which then
// shows once that data is read.
bool endShownByPeek(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  if (!(p.revents & POLLIN)) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

void usePortableEndProbeForTesting(bool on) { portableProbeOnly.store(on); }

bool peerEnded(asio::ip::tcp::socket& socket, bool, std::error_code*) {
  int fd = socket.native_handle();
  if (!portableProbeOnly.load())
    if (std::optional<bool> shown = posix::endShownDespiteUnreadData(fd)) return *shown;
  return endShownByPeek(fd);
}

bool isTransientAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case EHOSTUNREACH:
#ifdef ENONET  // Linux's "machine is not on the network"
    case ENONET:
#endif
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
