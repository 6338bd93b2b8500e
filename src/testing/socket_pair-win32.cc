// The socket pair of socket_pair.h on Windows, which has no socketpair: a
// listener on the loopback address accepts the one connection made to it.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "testing/socket_pair.h"

namespace qm::testing {
namespace {

int asEnd(SOCKET s) { return static_cast<int>(s); }
SOCKET asSocket(int end) { return static_cast<SOCKET>(end); }

}  // namespace

bool makeSocketPair(int ends[2]) {
  ends[0] = ends[1] = -1;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
      ::listen(listener, 1) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client != INVALID_SOCKET &&
        ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
      server = ::accept(listener, nullptr, nullptr);
  }
  ::closesocket(listener);
  if (server == INVALID_SOCKET) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    return false;
  }
  ends[0] = asEnd(server);
  ends[1] = asEnd(client);
  return true;
}

bool sendByte(int end) {
  char b = 1;
  return ::send(asSocket(end), &b, 1, 0) == 1;
}

bool receiveByte(int end) {
  char b;
  return ::recv(asSocket(end), &b, 1, 0) == 1;
}

void closeSocket(int end) { ::closesocket(asSocket(end)); }

}  // namespace qm::testing
