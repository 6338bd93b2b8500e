// POSIX implementation of the file-system guarantees in fs.h.

#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "platform/write_all-posix.h"

namespace qm::fs {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A name for a temporary file beside `path` that no other writer (of this or
// any process) picks: pid, a per-process counter and random bits.
std::string temporaryNameFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp-%d-%llu-%llx", static_cast<int>(getpid()),
           static_cast<unsigned long long>(counter.fetch_add(1)),
           static_cast<unsigned long long>(salt));
  std::string dir = parentDirectory(path);
  return join(dir, lastComponent(path) + suffix);
}

std::atomic<int64_t> syncDelayMs{0};
std::atomic<int> syncError{0};

void injectedSyncDelay() {
  if (int64_t ms = syncDelayMs.load(std::memory_order_relaxed); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void setSyncFaultsForTesting(std::chrono::milliseconds delay, int error) {
  syncDelayMs.store(delay.count());
  syncError.store(error);
}

bool syncsAreImmediate(const std::string& dir) {
#if defined(__linux__)
  if (syncDelayMs.load() > 0 || syncError.load() != 0) return false;
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
#else
  (void)dir;
  return false;
#endif
}

bool atomicReplace(const std::string& path, std::string_view bytes, bool durable) {
  FileReplacement replacement = FileReplacement::begin(path);
  if (!replacement.isOpen()) return false;
  if (!replacement.file()->writeAll(bytes.data(), bytes.size())) return false;
  return replacement.commit(durable);
}

Error Error::unknown() { return Error(EIO); }
Error Error::nameTooLong() { return Error(ENAMETOOLONG); }
bool Error::pathTaken() const { return code_ == EEXIST; }
bool Error::folderMissing() const { return code_ == ENOENT; }
std::string Error::text() const { return code_ == 0 ? "" : std::strerror(code_); }

bool renameNoReplace(const std::string& from, const std::string& to, bool* targetExisted,
                     Error* error) {
  if (targetExisted) *targetExisted = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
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
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
               std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool syncDirectory(const std::string& dir) {
  injectedSyncDelay();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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

WritableFile::~WritableFile() { close(); }

WritableFile::WritableFile(WritableFile&& other) noexcept
    : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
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
  return platform::writeAllTo(fd_, data, n) || failed();
}

bool WritableFile::syncData() {
  injectedSyncDelay();
  if (int error = syncError.load()) {
    errno = error;
    return failed();
  }
  return (fd_ >= 0 && ::fdatasync(fd_) == 0) || failed();
}

bool WritableFile::close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

FileReplacement FileReplacement::begin(const std::string& target) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string tmp = temporaryNameFor(target);
    WritableFile file = WritableFile::createExclusive(tmp);
    if (!file.isOpen()) {
      if (file.error().pathTaken()) continue;
      return FileReplacement();
    }
    FileReplacement r;
    r.target_ = target;
    r.temporary_ = std::move(tmp);
    r.file_ = std::make_shared<WritableFile>(std::move(file));
    return r;
  }
  return FileReplacement();
}

FileReplacement::~FileReplacement() { abandon(); }

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)) {
  other.temporary_.clear();
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    file_ = std::move(other.file_);
    other.temporary_.clear();
  }
  return *this;
}

bool FileReplacement::commit(bool durable) {
  if (!isOpen()) return false;
  bool ok = !durable || file_->syncData();
  ok = file_->close() && ok;
  if (ok && ::rename(temporary_.c_str(), target_.c_str()) == 0) {
    temporary_.clear();
    file_.reset();
    return true;
  }
  abandon();
  return false;
}

void FileReplacement::abandon() {
  if (file_) file_->close();
  file_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace qm::fs
