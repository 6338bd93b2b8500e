// POSIX implementation of the file-system guarantees in fs.h (the
// platform-neutral part is in fs.cc). The few calls in which Linux and macOS
// differ are in fs-posix-linux.cc and fs-posix-apple.cc (fs-posix-calls.h);
// where a system's call may be refused by a volume, the portable way is
// taken here, and tests can force it on any system.

#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/fs-internal.h"
#include "platform/fs-posix-calls.h"
#include "platform/write_all-posix.h"

namespace qm::fs {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> forceLinkRename{false};
std::atomic<bool> forcePlainFsync{false};

}  // namespace

void usePortableFallbacksForTesting(bool linkForRename, bool fsyncForFlush) {
  forceLinkRename.store(linkForRename);
  forcePlainFsync.store(fsyncForFlush);
}

uint64_t internal::processId() { return static_cast<uint64_t>(getpid()); }

bool internal::replaceByMove(const std::string& from, const std::string& to, bool,
                             bool notWrittenNow) {
  // Where a rename over a regular file makes the file system write the new
  // content at once (ext4 does, waiting on a busy disk for milliseconds),
  // swapping the two names and then removing the old file is as atomic for
  // readers and writes nothing now.
  struct stat st;
  if (notWrittenNow && ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      posix::exchangeNames(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // now the old content
    return true;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to, bool* targetExisted,
                     Error* error) {
  if (targetExisted) *targetExisted = false;
  int err = forceLinkRename.load() ? posix::kUnsupported
                                   : posix::renameExclusive(from.c_str(), to.c_str());
  if (err == 0) return true;
  if (err == posix::kUnsupported) {
    // The file system cannot rename without replacing: a hard link fails
    // when the target exists, and then the source name is dropped.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    err = errno;
  }
  if (err == EEXIST && targetExisted) *targetExisted = true;
  if (error) *error = Error(err != 0 ? err : EIO);
  return false;
}

bool appendWhole(const std::string& path, std::string_view bytes, bool durable, bool* created,
                 Error* error) {
  if (created) *created = false;
  auto fail = [error](int code) {
    if (error) *error = Error(code != 0 ? code : EIO);
    return false;
  };
  // Tried first without creating, so that a call that creates the file
  // knows it did (only this process creates the file, so no other can make
  // it in between).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd >= 0 && created) *created = true;
  }
  if (fd < 0) return fail(errno == ELOOP ? ELOOP : errno);
  WritableFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EISDIR);
  if (st.st_nlink != 1) return fail(EMLINK);
  if (!file.writeAll(bytes.data(), bytes.size())) {
    const int code = errno;
    // Only this process appends to such files, so the former end is still
    // ours.
    if (::ftruncate(fd, st.st_size) != 0) return fail(code);
    return fail(code);
  }
  if (durable && !file.isOnMemoryVolume() && !file.syncData()) return fail(errno);
  if (!file.close()) return fail(errno);
  return true;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool createDirectories(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) return true;
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return true;
  if (error) *error = ec.message();
  return false;
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> readFile(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string notSoleRegularFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links";
  return "";
}

std::optional<uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::chrono::system_clock::time_point> modificationTime(
    const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since = posix::modifiedSinceEpoch(st);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool syncDirectory(const std::string& dir) {
  internal::injectedSyncFault();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int syncFileSystem(const std::string& dir) {
  if (int error = internal::injectedSyncFault()) return error;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = posix::flushWholeFileSystem(fd);
  ::close(fd);
  return error == posix::kUnsupported ? ENOSYS : error;
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view component) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

std::string absolutePath(const std::string& path) {
  // No lexical tidying: with a symbolic link in the path, "link/../out" and
  // "out" are different folders, and only the system may resolve "..".
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {
FileIdentity identityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

bool removeIfSameFile(const std::string& path, const FileIdentity& identity) {
  std::optional<FileIdentity> there = identityAt(path);
  if (!there) return errno == ENOENT;
  if (*there != identity) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<FileIdentity> WritableFile::identity() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return identityOf(st);
}

bool WritableFile::failed() {
  error_ = Error(errno != 0 ? errno : EIO);
  return false;
}

WritableFile WritableFile::createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), kCreateFlags, 0644);
  return fd >= 0 ? WritableFile(fd) : WritableFile(Error(errno != 0 ? errno : EIO));
}

WritableFile WritableFile::createExclusiveReadable(const std::string& path) {
  int fd = ::open(path.c_str(), (kCreateFlags & ~O_WRONLY) | O_RDWR, 0644);
  return fd >= 0 ? WritableFile(fd) : WritableFile(Error(errno != 0 ? errno : EIO));
}

WritableFile WritableFile::createUnnamedIn(const std::string& dir) {
  int fd = posix::openUnnamed(dir.c_str());
  return fd >= 0 ? WritableFile(fd) : WritableFile(Error(ENOTSUP));
}

bool WritableFile::renameOverOrdersData() const {
  if (fd_ < 0 || internal::syncFaultsSet()) return false;
  return posix::renameOverOrdersData(fd_);
}

Error WritableFile::linkAs(const std::string& path) {
  if (fd_ < 0) return Error(EBADF);
  int err = posix::linkUnnamed(fd_, path.c_str());
  return err == 0 ? Error() : Error(err);
}

std::optional<size_t> WritableFile::readAt(uint64_t offset, void* data, size_t n) {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::nullopt;
  }
}

WritableFile WritableFile::openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd >= 0 ? WritableFile(fd) : WritableFile();
}

bool WritableFile::writeAll(const void* data, size_t n) {
  if (fd_ < 0) return false;
  errno = 0;
  size_t allowed = n;
  if (internal::fileSizeLimitSet()) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return failed();
    allowed = internal::writableUnderTestLimit(static_cast<uint64_t>(st.st_size), n);
  }
  if (!platform::writeAllTo(fd_, data, allowed)) return failed();
  if (allowed == n) return true;
  errno = ENOSPC;
  return failed();
}

bool WritableFile::isOnMemoryVolume() const {
  if (fd_ < 0 || internal::syncFaultsSet()) return false;
  return posix::fileIsInMemory(fd_);
}

bool WritableFile::syncData() {
  if (int error = internal::injectedSyncFault()) {
    errno = error;
    return failed();
  }
  if (fd_ < 0) return failed();
  int err = forcePlainFsync.load() ? posix::kUnsupported : posix::flushToDevice(fd_);
  if (err == posix::kUnsupported) err = ::fsync(fd_) == 0 ? 0 : errno;
  if (err == 0) return true;
  errno = err;
  return failed();
}

bool WritableFile::close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace qm::fs
