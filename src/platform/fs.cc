// The platform-neutral part of the file layer in fs.h: the atomic replace,
// the replacing create and the ownership of a WritableFile, over the
// platform's exclusive create, entry removal and replacing move.

#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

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

}  // namespace

bool atomicReplace(const std::string& path, std::string_view bytes, bool durable) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string tmp = temporaryNameFor(path);
    WritableFile file = WritableFile::createExclusive(tmp);
    if (!file.isOpen()) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool ok = file.writeAll(bytes.data(), bytes.size());
    if (ok && durable) ok = file.syncData();
    ok = file.close() && ok;
    if (ok && internal::replaceByMove(tmp, path, durable)) return true;
    int saved = errno;
    removeFile(tmp);
    errno = saved;
    return false;
  }
  return false;
}

WritableFile::~WritableFile() { close(); }

WritableFile::WritableFile(WritableFile&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

WritableFile WritableFile::createReplacing(const std::string& path) {
  // The exclusive create comes first (the usual case: nothing is there);
  // whatever is found is removed and the create tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    WritableFile file = createExclusive(path);
    if (file.isOpen()) return file;
    if (errno != EEXIST) return WritableFile();
    if (!removeFile(path)) return WritableFile();
  }
  return WritableFile();
}

}  // namespace qm::fs
