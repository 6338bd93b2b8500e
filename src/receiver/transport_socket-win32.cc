// The transport's socket calls on Windows; see transport_socket.h.
//
// Keep-alive is set with SIO_KEEPALIVE_VALS (idle time and interval in
// milliseconds); the probe count and the retransmission time-out
// (TCP_KEEPCNT, TCP_MAXRT) only exist on newer systems and are tried, their
// refusal ignored: Windows then gives up after its own count of ten probes.
// There is no POLLRDHUP: an idle socket is looked at with a zero-time select,
// and a readable one with a one-byte peek, which returns zero only at the
// peer's end of stream (data still unread hides that end until it is read,
// so a socket nobody will read from again has that data dropped). A reset
// is kept in no socket option: the failed peek itself reports it (Wine
// shows a reset as a plain end of stream).

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/socket_look.h"
#include "receiver/transport_socket.h"

namespace qm {
namespace transport_socket {
namespace {

// Option numbers of ws2ipdef.h that Debian's mingw-w64 headers lack.
constexpr int kTcpMaxRetransmitSeconds = 5;  // TCP_MAXRT
constexpr int kTcpKeepCount = 16;            // TCP_KEEPCNT

}  // namespace

void applyOptions(asio::ip::tcp::socket& socket, const TcpOptions& options) {
  SOCKET s = socket.native_handle();
  auto set = [s](int level, int name, DWORD value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  if (!options.enableKeepalive) return;
  tcp_keepalive values{1, static_cast<ULONG>(options.keepaliveIdle) * 1000,
                       static_cast<ULONG>(options.keepaliveInterval) * 1000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
  set(IPPROTO_TCP, kTcpKeepCount, static_cast<DWORD>(options.keepaliveCount));
  if (options.userTimeoutMs > 0)
    set(IPPROTO_TCP, kTcpMaxRetransmitSeconds,
        static_cast<DWORD>((options.userTimeoutMs + 999) / 1000));
}

std::string pendingError(asio::ip::tcp::socket& socket) {
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&soError), &len) != 0 ||
      soError == 0)
    return "";
  return std::error_code(soError, asio::error::get_system_category()).message();
}

bool peerEnded(asio::ip::tcp::socket& socket, bool unreadIsUnwanted, std::error_code* error) {
  SOCKET s = socket.native_handle();
  // Unwanted data is dropped a bounded amount per look, so that a peer
  // that keeps sending costs the loop little; the next look goes on.
  constexpr int kDropRounds = 16;
  char buf[4096];
  for (int round = 0; round < kDropRounds; ++round) {
    switch (platform::lookAtSocketNow(static_cast<std::uintptr_t>(s))) {
      case platform::SocketNow::quiet:
        return false;
      case platform::SocketNow::failed:
      case platform::SocketNow::unknown:
        return true;
      case platform::SocketNow::readable:
        break;
    }
    int n = unreadIsUnwanted ? ::recv(s, buf, sizeof buf, 0) : ::recv(s, buf, 1, MSG_PEEK);
    if (n == 0) return true;
    if (n == SOCKET_ERROR) {
      int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK) return false;
      *error = std::error_code(code, asio::error::get_system_category());
      return true;
    }
    if (!unreadIsUnwanted) return false;  // the end, if any, waits behind the data
  }
  return false;
}

bool isTransientAcceptError(const std::error_code& ec) {
  // Asio's values, which on Windows are the Winsock errors, and the two
  // system errors an accept of a connection that the peer reset before it
  // was taken ends with (ERROR_NETNAME_DELETED; Wine: ERROR_UNEXP_NET_ERR):
  // they concern that one connection, not the listening socket.
  static const std::error_code kTransient[] = {
      std::error_code(ERROR_NETNAME_DELETED, asio::error::get_system_category()),
      std::error_code(ERROR_UNEXP_NET_ERR, asio::error::get_system_category()),
      asio::error::no_descriptors,   asio::error::no_buffer_space,
      asio::error::no_memory,        asio::error::connection_aborted,
      asio::error::connection_reset, asio::error::interrupted,
      asio::error::try_again,        asio::error::would_block,
      asio::error::network_down,     asio::error::network_unreachable,
      asio::error::host_unreachable, asio::error::timed_out,
      asio::error::no_protocol_option};
  for (const std::error_code& transient : kTransient)
    if (ec == transient) return true;
  return false;
}

uint8_t* allocateReadBuffer(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                            PAGE_READWRITE));
}

void freeReadBuffer(uint8_t* buffer, size_t) { VirtualFree(buffer, 0, MEM_RELEASE); }

}  // namespace transport_socket

}  // namespace qm
