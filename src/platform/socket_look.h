// A look at a socket's state that never waits, for code that must not hand
// the socket to the event loop (a library's own socket) or that needs to
// know about it between reads. Windows only: POSIX callers poll() the
// descriptor themselves.

#ifndef QM_PLATFORM_SOCKET_LOOK_H_
#define QM_PLATFORM_SOCKET_LOOK_H_

#include <cstdint>

namespace qm::platform {

enum class SocketNow {
  quiet,     // nothing to read and no error
  readable,  // data, or the peer's end of stream, is there to be read
  failed,    // the socket reports an error condition
  unknown,   // the look itself failed (not a valid socket, say)
};

// `socket` is the system's socket handle (a SOCKET on Windows) as an
// integer, so that callers need no system header; it stays the caller's.
SocketNow lookAtSocketNow(std::uintptr_t socket);

}  // namespace qm::platform

#endif  // QM_PLATFORM_SOCKET_LOOK_H_
