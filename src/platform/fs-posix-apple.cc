// The macOS forms of the file calls in fs-posix-calls.h. Each call's
// behaviour relied on is the one its manual page documents, as noted.

#include <fcntl.h>
#include <stdio.h>
#include <sys/attr.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Not asked for: without a flush of a whole file system there is no use.
int64_t unwrittenBytes() { return -1; }

VolumeFacts volumeFacts(int dirFd) {
  VolumeFacts facts;
  // statfs(2): f_fstypename names the file system ("apfs", "msdos",
  // "exfat", "ntfs", "smbfs").
  struct statfs st;
  if (::fstatfs(dirFd, &st) == 0) {
    for (const char* kind : {"msdos", "exfat", "ntfs", "smbfs"})
      if (std::strcmp(st.f_fstypename, kind) == 0) facts.windowsNames = true;
  }
  // getattrlist(2): the volume's capabilities say whether it takes
  // RENAME_EXCL (VOL_CAP_INT_RENAME_EXCL) and has hard links
  // (VOL_CAP_FMT_HARDLINKS); a bit counts only where it is marked valid.
  struct attrlist request;
  std::memset(&request, 0, sizeof request);
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
  struct {
    uint32_t length;
    vol_capabilities_attr_t capabilities;
  } __attribute__((aligned(4), packed)) reply;
  if (::fgetattrlist(dirFd, &request, &reply, sizeof reply, 0) != 0) return facts;
  const vol_capabilities_attr_t& c = reply.capabilities;
  auto lacks = [&c](int set, uint32_t bit) {
    return (c.valid[set] & bit) != 0 && (c.capabilities[set] & bit) == 0;
  };
  if (lacks(VOL_CAPABILITIES_INTERFACES, VOL_CAP_INT_RENAME_EXCL))
    facts.firstPublishWay = lacks(VOL_CAPABILITIES_FORMAT, VOL_CAP_FMT_HARDLINKS)
                                ? PublishWay::placeholder
                                : PublishWay::hardLink;
  return facts;
}

}  // namespace qm::fs::posix

namespace qm::fs {
const bool kCanSyncFileSystem = false;
}
