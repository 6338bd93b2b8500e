// The socket pair of socket_pair.h on POSIX: socketpair(2).

#include <sys/socket.h>
#include <unistd.h>

#include "testing/socket_pair.h"

namespace qm::testing {

bool makeSocketPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) return true;
  ends[0] = ends[1] = -1;
  return false;
}

bool sendByte(int end) {
  char b = 1;
  return ::write(end, &b, 1) == 1;
}

bool receiveByte(int end) {
  char b;
  return ::read(end, &b, 1) == 1;
}

void closeSocket(int end) { ::close(end); }

}  // namespace qm::testing
