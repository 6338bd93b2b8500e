// The Linux forms of the file calls in fs-posix-calls.h.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// File-system magic numbers (statfs f_type) not in every linux/magic.h.
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kF2fsMagic = 0xF2F52010;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kExfatMagic = 0x2011BAB0;
constexpr unsigned long kNtfs3Magic = 0x7366746E;
constexpr unsigned long kNtfsMagic = 0x5346544E;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;

// How the mount table (/proc/self/mountinfo) lists the mount of device
// `dev`: its type ("ext4", "fuse.smbnetfs", "fuseblk"; a FUSE server may name
// its kind after "fuse." or "fuseblk.", its subtype) and its superblock
// options; both empty when it is not found.
struct MountEntry {
  std::string type;
  std::string superOptions;
};

MountEntry mountOf(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device;
    fields >> id >> parent >> device;
    if (device != wanted) continue;
    // The type, the source and the superblock options follow the " - " that
    // ends the optional fields.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    MountEntry entry;
    std::string source;
    rest >> entry.type >> source >> entry.superOptions;
    return entry;
  }
  return {};
}

// FUSE servers for volumes that keep names by Windows rules, by the subtype
// they mount with.
bool fuseTypeUsesWindowsNames(const std::string& type) {
  size_t dot = type.find('.');
  if (dot == std::string::npos) return false;
  std::string sub = type.substr(dot + 1);
  for (const char* kind : {"exfat", "fusefat", "vfat", "msdos", "fat", "smbnetfs", "smb", "cifs"})
    if (sub == kind) return true;
  return false;
}

// ext4's own words (Documentation/admin-guide/ext4.rst): with auto_da_alloc
// (the default) a file renamed over an existing one has its blocks
// allocated so that, in data=ordered mode (the default; data=journal
// journals the data itself), its data reaches the drive before the rename
// is committed. The mount's superblock options in /proc/self/mountinfo name
// only the modes that differ from the defaults.
bool ext4OrdersRenames(dev_t device) {
  MountEntry mount = mountOf(device);
  if (mount.type != "ext4") return false;
  const std::string options = "," + mount.superOptions + ",";
  return options.find(",noauto_da_alloc,") == std::string::npos &&
         options.find(",data=writeback,") == std::string::npos;
}

}  // namespace

int64_t unwrittenBytes() {
  // proc(5): "Dirty" is memory waiting to be written back to disk,
  // "Writeback" memory being written back now; both in kB.
  std::ifstream in("/proc/meminfo");
  int64_t kib = 0;
  int found = 0;
  for (std::string line; found < 2 && std::getline(in, line);) {
    if (line.rfind("Dirty:", 0) == 0 || line.rfind("Writeback:", 0) == 0) {
      kib += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      ++found;
    }
  }
  return found == 2 ? kib * 1024 : -1;
}

VolumeFacts volumeFacts(int dirFd) {
  VolumeFacts facts;
  struct statfs st;
  if (::fstatfs(dirFd, &st) != 0) return facts;
  const auto type = static_cast<unsigned long>(st.f_type);
  // ext4, f2fs and tmpfs fold names only in a folder marked case-insensitive
  // (chattr +F, which the kernel reports among the folder's flags); xfs and
  // btrfs never do.
  auto markedCaseInsensitive = [dirFd] {
    unsigned int flags = 0;  // FS_IOC_GETFLAGS takes an int whatever its declared type
    return ::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  };
  switch (type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      facts.inMemory = true;
      facts.foldsNames = markedCaseInsensitive();
      break;
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case kXfsMagic:
    case BTRFS_SUPER_MAGIC:
    case kF2fsMagic:
      facts.wholeFlushReachesDrive = true;
      facts.foldsNames = markedCaseInsensitive();
      break;
    case MSDOS_SUPER_MAGIC:
    case kExfatMagic:
    case kNtfs3Magic:
    case kNtfsMagic:
    case kCifsMagic:
    case kSmb2Magic:
      facts.windowsNames = true;
      break;
    case kFuseMagic: {
      // No FUSE server takes the exclusive rename's flag: the next way at once.
      facts.firstPublishWay = PublishWay::hardLink;
      struct stat dir;
      if (::fstat(dirFd, &dir) == 0)
        facts.windowsNames = fuseTypeUsesWindowsNames(mountOf(dir.st_dev).type);
      break;
    }
    default:
      break;
  }
  return facts;
}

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
