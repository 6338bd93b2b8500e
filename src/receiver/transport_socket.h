// The few things the transport (transport.cc) asks of the system's sockets
// that Asio does not say portably: keep-alive and time-out options, a look
// at an idle socket for the peer's end, which accept errors leave the
// listener usable, and the read buffer's memory. One file per system
// (transport_socket-posix.cc, transport_socket-win32.cc), chosen in CMake.

#ifndef QM_RECEIVER_TRANSPORT_SOCKET_H_
#define QM_RECEIVER_TRANSPORT_SOCKET_H_

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "receiver/transport.h"

namespace qm::transport_socket {

// Applies no-delay (commands are small and should leave at once), and with
// `options.enableKeepalive` the keep-alive idle time, interval and probe
// count and the user time-out, to an accepted socket, each as far as the
// system accepts it. Failures are ignored: the connection works without.
void applyOptions(asio::ip::tcp::socket& socket, const TcpOptions& options);

// The text of the error pending on the socket (the peer reset it, keep-alive
// gave up), or empty when there is none.
std::string pendingError(asio::ip::tcp::socket& socket);

// True when a socket with no receive pending shows, without waiting, that
// the peer has ended the stream or the connection has failed. No data is
// taken, unless `unreadIsUnwanted` (nobody will ever read from the socket
// again): a system that shows the end only behind the data still waiting
// (Windows) may then take and drop that data to see it. A failure that the
// look itself was told of (a reset, where the system keeps it in no socket
// option) is stored in `*error`; pendingError() reports the others.
bool peerEnded(asio::ip::tcp::socket& socket, bool unreadIsUnwanted, std::error_code* error);

// Test seam (POSIX builds): peerEnded() uses only the portable look (the
// socket is readable and a peek finds the end or an error), the one systems
// without a direct signal for the peer's end fall back to. That look may
// miss an end behind data still unread (it shows once the data is read).
void usePortableEndProbeForTesting(bool on);

// True for accept errors after which the listening socket itself is still
// good: the next accept may succeed once resources come back.
bool isTransientAcceptError(const std::error_code& ec);

// `size` bytes of page-aligned memory of their own, given back to the system
// at once by freeReadBuffer; null when the system has none.
uint8_t* allocateReadBuffer(size_t size);
void freeReadBuffer(uint8_t* buffer, size_t size);

}  // namespace qm::transport_socket

#endif  // QM_RECEIVER_TRANSPORT_SOCKET_H_
