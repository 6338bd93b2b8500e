// The Linux forms of the file calls in fs-posix-calls.h.

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs-posix-calls.h"
#include "platform/fs.h"

namespace qm::fs::posix {

int renameExclusive(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL: the file system has no RENAME_NOREPLACE; ENOSYS: the kernel
  // has no renameat2.
  return errno == EINVAL || errno == ENOSYS ? kUnsupported : errno;
}

int exchangeNames(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? kUnsupported : errno;
}

int flushToDevice(int fd) {
  // fdatasync flushes the device's write cache as well.
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

std::chrono::nanoseconds modifiedSinceEpoch(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

bool fileIsInMemory(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

int flushWholeFileSystem(int dirFd) { return ::syncfs(dirFd) == 0 ? 0 : errno; }

int openUnnamed(const char* dir) {
  // Refused by volumes without such files (EOPNOTSUPP; FUSE servers, some
  // network volumes), and by kernels older than 3.11 (EISDIR).
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  return fd >= 0 ? fd : kUnsupported;
}

int linkUnnamed(int fd, const char* path) {
  // open(2): an O_TMPFILE file opened without O_EXCL may be linked in
  // through /proc/self/fd (no privilege needed), also again after its name
  // was removed; AT_EMPTY_PATH where /proc is not mounted (it needs
  // CAP_DAC_READ_SEARCH).
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace qm::fs::posix

namespace qm::fs {
const bool kCanSyncFileSystem = true;
}
