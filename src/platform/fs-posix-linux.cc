// The Linux forms of the file calls in fs-posix-calls.h.

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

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

namespace {

// ext4's own words (Documentation/admin-guide/ext4.rst): with auto_da_alloc
// (the default) a file renamed over an existing one has its blocks
// allocated so that, in data=ordered mode (the default; data=journal
// journals the data itself), its data reaches the drive before the rename
// is committed. The mount's superblock options in /proc/self/mountinfo name
// only the modes that differ from the defaults.
bool ext4OrdersRenames(dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string id = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mountId, parentId, majorMinor;
    fields >> mountId >> parentId >> majorMinor;
    if (majorMinor != id) continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) return false;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "ext4") return false;
    options = "," + options + ",";
    return options.find(",noauto_da_alloc,") == std::string::npos &&
           options.find(",data=writeback,") == std::string::npos;
  }
  return false;
}

}  // namespace

bool renameOverOrdersData(int fd) {
  struct statfs fsInfo;
  struct stat st;
  if (::fstatfs(fd, &fsInfo) != 0 || fsInfo.f_type != EXT4_SUPER_MAGIC || ::fstat(fd, &st) != 0)
    return false;
  // Asked on workers, once per volume.
  static std::mutex mutex;
  static std::unordered_map<dev_t, bool> known;
  std::lock_guard lock(mutex);
  auto it = known.find(st.st_dev);
  if (it == known.end()) it = known.emplace(st.st_dev, ext4OrdersRenames(st.st_dev)).first;
  return it->second;
}

int openUnnamed(const char* dir) {
  // Refused by volumes without such files (EOPNOTSUPP; FUSE servers, some
  // network volumes), and by kernels older than 3.11 (EISDIR).
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  return fd >= 0 ? fd : kUnsupported;
}

int linkUnnamed(int fd, const char* path) {
  // open(2): an O_TMPFILE file opened without O_EXCL may be linked in
  // through /proc/self/fd (no privilege needed), once: the kernel takes
  // that leave at the first link; AT_EMPTY_PATH where /proc is not mounted
  // (it needs CAP_DAC_READ_SEARCH).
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
