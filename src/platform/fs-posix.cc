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

namespace {

// Creates the empty placeholder at `to` exclusively, without following a
// link, into `*identity`: 0, or the errno.
int makePlaceholder(const std::string& to, FileIdentity* identity) {
  int fd = ::open(to.c_str(), kCreateFlags, 0644);
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat st;
  int err = ::fstat(fd, &st) == 0 ? 0 : (errno != 0 ? errno : EIO);
  ::close(fd);
  if (err != 0) {
    ::unlink(to.c_str());  // just created exclusively: ours
    return err;
  }
  *identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return 0;
}

// Renames `from` over `to` while `to` is still the empty placeholder
// `placeholder`: 0, EEXIST when something else is there (left alone), or the
// rename's errno.
int renameOverOurs(const std::string& from, const std::string& to,
                   const FileIdentity& placeholder) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} !=
          placeholder)
    return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

// A link() failure that means the volume has no hard links (exFAT, FAT and
// SMB through FUSE give EPERM), not that the name is taken or refused.
bool linksRefused(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// One attempt of one way: 0 when published, posix::kUnsupported when the
// volume refuses the way itself, else the errno (EEXIST: `to` is taken).
int publishBy(PublishWay way, const std::string& from, const std::string& to) {
  switch (way) {
    case PublishWay::exclusiveRename:
      return forceLinkRename.load() ? posix::kUnsupported
                                    : posix::renameExclusive(from.c_str(), to.c_str());
    case PublishWay::hardLink:
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
      }
      return linksRefused(errno) ? posix::kUnsupported : errno;
    case PublishWay::placeholder: {
      FileIdentity placeholder;
      if (int err = makePlaceholder(to, &placeholder)) return err;
      int err = renameOverOurs(from, to, placeholder);
      // Ours still: removed, so a failed publish leaves the name free.
      if (err != 0) removeIfSameFile(to, placeholder);
      return err;
    }
  }
  return EINVAL;
}

}  // namespace

bool publishNoReplace(const std::string& from, const std::string& to, PublishWay* way,
                      bool* targetExisted, Error* error) {
  if (targetExisted) *targetExisted = false;
  int err = posix::kUnsupported;
  for (int w = static_cast<int>(*way); w <= static_cast<int>(PublishWay::placeholder); ++w) {
    err = publishBy(static_cast<PublishWay>(w), from, to);
    if (err == 0) {
      *way = static_cast<PublishWay>(w);
      return true;
    }
    if (err != posix::kUnsupported) break;
  }
  if (err == EEXIST && targetExisted) *targetExisted = true;
  if (error) *error = Error(err > 0 ? err : EIO);
  return false;
}

bool renameNoReplace(const std::string& from, const std::string& to, bool* targetExisted,
                     Error* error) {
  // Without a placeholder: its callers rename files that readers poll for,
  // which must never see an empty file under the name.
  PublishWay way = PublishWay::exclusiveRename;
  if (targetExisted) *targetExisted = false;
  int err = publishBy(way, from, to);
  if (err == posix::kUnsupported) err = publishBy(PublishWay::hardLink, from, to);
  if (err == 0) return true;
  if (err == EEXIST && targetExisted) *targetExisted = true;
  if (error) *error = Error(err > 0 ? err : EIO);
  return false;
}

std::optional<FileIdentity> createPlaceholder(const std::string& to, Error* error) {
  FileIdentity placeholder;
  if (int err = makePlaceholder(to, &placeholder)) {
    if (error) *error = Error(err);
    return std::nullopt;
  }
  return placeholder;
}

bool renameOverPlaceholder(const std::string& from, const std::string& to,
                           const FileIdentity& placeholder, bool* targetExisted, Error* error) {
  int err = renameOverOurs(from, to, placeholder);
  if (targetExisted) *targetExisted = err == EEXIST;
  if (err != 0 && error) *error = Error(err);
  return err == 0;
}

std::optional<uint64_t> unwrittenBytesOnMachine() {
  int64_t n = posix::unwrittenBytes();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<VolumeFacts> volumeFactsOf(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  VolumeFacts facts = posix::volumeFacts(fd);
  ::close(fd);
  if (internal::syncFaultsSet()) facts.inMemory = false;
  return facts;
}

bool appendWhole(const std::string& path, std::string_view bytes) {
  WritableFile file = WritableFile::openAppend(path);
  if (!file.isOpen()) return false;
  struct stat st;
  if (::fstat(file.fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (file.writeAll(bytes.data(), bytes.size())) return file.close();
  // Only this process appends to such files, so the former end is still ours.
  if (::ftruncate(file.fd_, st.st_size) != 0) return false;
  file.close();
  return false;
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
