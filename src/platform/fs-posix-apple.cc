// The macOS forms of the file calls in fs-posix-calls.h. Each call's
// behaviour relied on is the one its manual page documents, as noted.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs-posix-calls.h"
#include "platform/fs.h"

namespace qm::fs::posix {

int renameExclusive(const char* from, const char* to) {
  // rename(2): renamex_np with RENAME_EXCL fails with EEXIST when `to`
  // exists, on volumes that support it (VOL_CAP_INT_RENAME_EXCL); others
  // refuse the flag with ENOTSUP, and a system without it with EINVAL.
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  return errno == ENOTSUP || errno == EINVAL ? kUnsupported : errno;
}

// A rename over a file writes nothing at once here: the portable rename.
int exchangeNames(const char*, const char*) { return kUnsupported; }

int flushToDevice(int fd) {
  // fsync(2): fsync only moves the data to the drive, which may keep it in
  // its cache; fcntl(2) F_FULLFSYNC also asks the drive to write it to
  // permanent storage. File systems that do not implement it refuse it
  // (ENOTSUP, or EINVAL / ENOTTY from some network and FUSE volumes).
  if (::fcntl(fd, F_FULLFSYNC) != -1) return 0;
  return errno == ENOTSUP || errno == EINVAL || errno == ENOTTY ? kUnsupported : errno;
}

std::chrono::nanoseconds modifiedSinceEpoch(const struct stat& st) {
  // stat(2): Darwin names the field st_mtimespec (a struct timespec).
  return std::chrono::seconds(st.st_mtimespec.tv_sec) +
         std::chrono::nanoseconds(st.st_mtimespec.tv_nsec);
}

bool fileIsInMemory(int) {
  // macOS has RAM disks only as ordinary block devices: flushes may wait.
  return false;
}

// No call flushes one file system as a whole; transfers flush file by file.
int flushWholeFileSystem(int) { return kUnsupported; }

// No volume here is known to order data before a rename: flushes decide.
bool renameOverOrdersData(int) { return false; }

// No files without a name: replacements take named temporary files.
int openUnnamed(const char*) { return kUnsupported; }
int linkUnnamed(int, const char*) { return ENOTSUP; }

}  // namespace qm::fs::posix

namespace qm::fs {
const bool kCanSyncFileSystem = false;
}
