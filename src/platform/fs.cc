// The platform-neutral part of the file layer in fs.h: the atomic replace,
// FileReplacement and the ownership of a WritableFile, over the platform's
// exclusive create, entry removal and replacing move.

#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "platform/fs-internal.h"

namespace qm::fs {
namespace {

// A name for a temporary file beside `path` that no other writer (of this or
// any process) picks: process id, a per-process counter and random bits.
std::string temporaryNameFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp-%llu-%llu-%llx",
           static_cast<unsigned long long>(internal::processId()),
           static_cast<unsigned long long>(counter.fetch_add(1)),
           static_cast<unsigned long long>(salt));
  return join(parentDirectory(path), lastComponent(path) + suffix);
}

// The test faults of setSyncFaultsForTesting() and the limit of
// setFileSizeLimitForTesting() (negative: none).
std::atomic<int64_t> syncDelayMs{0};
std::atomic<int> syncError{0};
std::atomic<int> delayedSyncs{0};     // now sleeping in an injected delay
std::atomic<int> peakDelayedSyncs{0};  // the most at once since the faults were set
std::atomic<int> allDelayedSyncs{0};   // how many since the faults were set
std::atomic<int64_t> fileSizeLimit{-1};

}  // namespace

void setSyncFaultsForTesting(std::chrono::milliseconds delay, int error) {
  syncDelayMs.store(delay.count());
  syncError.store(error);
  peakDelayedSyncs.store(0);
  allDelayedSyncs.store(0);
}

DelayedSyncs delayedSyncsForTesting() { return {allDelayedSyncs.load(), peakDelayedSyncs.load()}; }

bool internal::syncFaultsSet() { return syncDelayMs.load() > 0 || syncError.load() != 0; }

int internal::injectedSyncFault() {
  if (int64_t ms = syncDelayMs.load(std::memory_order_relaxed); ms > 0) {
    allDelayedSyncs.fetch_add(1);
    int now = delayedSyncs.fetch_add(1) + 1;
    for (int peak = peakDelayedSyncs.load(); now > peak;)
      if (peakDelayedSyncs.compare_exchange_weak(peak, now)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    delayedSyncs.fetch_sub(1);
  }
  return syncError.load();
}

void setFileSizeLimitForTesting(std::optional<uint64_t> limit) {
  fileSizeLimit.store(limit ? static_cast<int64_t>(*limit) : -1);
}

bool internal::fileSizeLimitSet() { return fileSizeLimit.load() >= 0; }

size_t internal::writableUnderTestLimit(uint64_t size, size_t n) {
  int64_t limit = fileSizeLimit.load();
  if (limit < 0) return n;
  uint64_t room = size < static_cast<uint64_t>(limit) ? static_cast<uint64_t>(limit) - size : 0;
  return room < n ? static_cast<size_t>(room) : n;
}

// Errors carry the C library's numbers, which each platform's file sets
// from its system's own errors.
Error Error::unknown() { return Error(EIO); }
Error Error::nameTooLong() { return Error(ENAMETOOLONG); }
bool Error::pathTaken() const { return code_ == EEXIST; }
bool Error::folderMissing() const { return code_ == ENOENT; }
bool Error::refusesName() const { return code_ == EINVAL || code_ == EILSEQ; }
bool Error::mayBeRefusedName() const {
  return refusesName() || code_ == ENOENT || code_ == EPERM;
}
std::string Error::text() const { return code_ == 0 ? "" : std::strerror(code_); }

bool atomicReplace(const std::string& path, std::string_view bytes, bool durable) {
  FileReplacement replacement = FileReplacement::begin(path);
  if (!replacement.isOpen()) return false;
  if (!replacement.file()->writeAll(bytes.data(), bytes.size())) return false;
  return replacement.commit(durable);
}

WritableFile::~WritableFile() { close(); }

WritableFile::WritableFile(WritableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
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
  // A file system held in memory writes nothing anyway.
  const bool notWrittenNow = !durable && !file_->isOnMemoryVolume();
  ok = file_->close() && ok;
  if (ok && internal::replaceByMove(temporary_, target_, durable, notWrittenNow)) {
    temporary_.clear();
    file_.reset();
    return true;
  }
  int saved = errno;
  abandon();
  errno = saved;
  return false;
}

void FileReplacement::abandon() {
  if (file_) file_->close();
  file_.reset();
  if (!temporary_.empty()) {
    int saved = errno;
    removeFile(temporary_);
    errno = saved;
  }
  temporary_.clear();
}

}  // namespace qm::fs
