// Line output on POSIX descriptors; see line_output.h.
//
// The non-blocking write must not change the blocking mode of descriptor 1
// itself: that mode belongs to the open file description, which the main
// loop's ordinary writes share. So it writes through a description of its
// own: for a pipe, FIFO or terminal one opened afresh on the same object with
// O_NONBLOCK, for a socket a send with MSG_DONTWAIT. A regular file never
// waits on a reader and takes a plain write.

#include "platform/line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/write_all-posix.h"

namespace qm::platform {
namespace {

void writeFully(int fd, std::string_view bytes) {
  writeAllTo(fd, bytes.data(), bytes.size());  // failures: nowhere to report them
}

bool writeOnce(int fd, std::string_view bytes) {
  ssize_t w;
  do {
    w = ::write(fd, bytes.data(), bytes.size());
  } while (w < 0 && errno == EINTR);
  return w == static_cast<ssize_t>(bytes.size());
}

}  // namespace

void writeStdout(std::string_view bytes) { writeFully(STDOUT_FILENO, bytes); }

void writeStderr(std::string_view bytes) { writeFully(STDERR_FILENO, bytes); }

bool tryWriteStdout(std::string_view bytes) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return writeOnce(STDOUT_FILENO, bytes);
  if (S_ISSOCK(st.st_mode)) {
#if defined(MSG_NOSIGNAL)
    constexpr int kNoSignal = MSG_NOSIGNAL;
#else
    // macOS has no MSG_NOSIGNAL; socket(2)'s SO_NOSIGPIPE on the socket
    // keeps a closed reader from raising SIGPIPE in the same way.
    constexpr int kNoSignal = 0;
    int on = 1;
    ::setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    ssize_t w = ::send(STDOUT_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | kNoSignal);
    return w == static_cast<ssize_t>(bytes.size());
  }
  std::string self = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
  int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    bool ok = writeOnce(fd, bytes);
    ::close(fd);
    return ok;
  }
  // No fresh description to be had (no /proc): write only when the output
  // has room now. Another thread may fill it in between; that is the rare
  // case this fallback accepts.
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
  return writeOnce(STDOUT_FILENO, bytes);
}

}  // namespace qm::platform
