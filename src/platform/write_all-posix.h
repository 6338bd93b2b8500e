// Writing a whole buffer to a POSIX descriptor, for the platform's own
// POSIX files only (no caller above the platform sees a descriptor).

#ifndef QM_PLATFORM_WRITE_ALL_POSIX_H_
#define QM_PLATFORM_WRITE_ALL_POSIX_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qm::platform {

// Writes all `n` bytes at `data` to `fd`, again after an interrupted or
// partial write. False when a write fails or takes nothing.
inline bool writeAllTo(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace qm::platform

#endif  // QM_PLATFORM_WRITE_ALL_POSIX_H_
