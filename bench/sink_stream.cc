// The reference sink's stream parser; see sink_stream.h.

#include "bench/sink_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qm::bench {
namespace {

constexpr uint8_t kFile = 1, kHello = 3, kLive = 5;

// A single write may take fewer bytes than asked, so the pointer and count move on by what was
// taken until nothing is left.
void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;  // the benchmark's disk is not expected to fail
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

SinkStream::SinkStream(std::string dir, bool sync, std::function<void(const std::string&)> reply,
                       Finish finish)
    : dir_(std::move(dir)), sync_(sync), reply_(std::move(reply)), finish_(std::move(finish)) {}

SinkStream::~SinkStream() { end(); }

// An open fd_ is what marks a file or live frame as unfinished. Setting it to -1 makes a second
// call do nothing, which the destructor relies on after an explicit end().
void SinkStream::end() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(partPath_.c_str());
    fd_ = -1;
  }
}

// Each turn takes what the current phase still needs or what the read holds, whichever is less.
// Returning true in mid-phase leaves the progress in the members, so the next call resumes there.
// In the switch, `break` leads to the transition below it, while `continue` is for a phase already
// switched.
bool SinkStream::consume(const uint8_t* data, size_t n) {
  while (n > 0) {
    switch (phase_) {
      case Phase::header:
      case Phase::nameLength: {
        size_t want = (phase_ == Phase::header ? 8 : 2) - headHave_;
        size_t take = std::min(want, n);
        std::copy(data, data + take, head_ + headHave_);
        headHave_ += take;
        data += take;
        n -= take;
        if (take < want) return true;
        headHave_ = 0;
        if (phase_ == Phase::header) {
          if (head_[0] != 0x51 || head_[1] != 0x4D || head_[2] != 1) return false;
          startFrame();
          // An empty payload must complete here: if the header ended the read, n is 0 and the loop
          // would stop before the frame took effect.
          if (phase_ == Phase::payload && left_ == 0) break;  // complete already
          continue;
        }
        left_ = head_[0] | head_[1] << 8;
        name_.clear();
        phase_ = Phase::name;
        if (left_ == 0) break;  // the empty name is complete already
        continue;
      }
      case Phase::name: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
        name_.append(reinterpret_cast<const char*>(data), take);
        data += take;
        n -= take;
        left_ -= take;
        if (left_ > 0) return true;
        break;
      }
      case Phase::content:
      case Phase::payload: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
        // With no file open (a skipped frame or an unusable name) the bytes are still counted off,
        // so the next header is found in its place.
        if (fd_ >= 0) writeAll(fd_, data, take);
        if (phase_ == Phase::payload && type_ == kHello) collected_.append(reinterpret_cast<const char*>(data), take);
        data += take;
        n -= take;
        left_ -= take;
        if (left_ > 0) return true;
        break;
      }
    }
    // The current phase is complete: move on.
    if (phase_ == Phase::name) {
      uint64_t nameBytes = name_.size();
      // A payload_ of 10 with a 5-byte name leaves 5 content bytes. The test keeps the unsigned
      // subtraction from wrapping when the name is longer than the payload.
      left_ = payload_ > nameBytes ? payload_ - nameBytes : 0;
      phase_ = Phase::content;
      bool usable = !name_.empty() && name_ != "." && name_ != ".." &&
                    name_.find('/') == std::string::npos;
      if (left_ > 0 && usable) {
        partPath_ = dir_ + "/" + name_ + ".part";
        fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      }
      // Without content no file was opened, so an empty file leaves nothing in the folder.
      if (left_ == 0) phase_ = Phase::header;
    } else if (phase_ == Phase::content) {
      finishFile();
      phase_ = Phase::header;
    } else if (phase_ == Phase::payload) {
      if (type_ == kLive && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::rename(partPath_.c_str(), (dir_ + "/.quillmarsh-live.jpg").c_str());
      }
      // The length 0x16 is 22, the size of the JSON text. The explicit 8 keeps the zero bytes, at
      // which a plain C string would end.
      if (type_ == kHello) reply_(std::string("QM\x01\x06\x16\x00\x00\x00", 8) + R"({"cmd":"requestState"})");
      phase_ = Phase::header;
    }
  }
  return true;
}

void SinkStream::startFrame() {
  type_ = head_[3];
  uint64_t length = static_cast<uint64_t>(head_[4]) | static_cast<uint64_t>(head_[5]) << 8 |
                    static_cast<uint64_t>(head_[6]) << 16 | static_cast<uint64_t>(head_[7]) << 24;
  collected_.clear();
  // A file frame shorter than its 2-byte name length falls through and is skipped as a plain
  // payload.
  if (type_ == kFile && length >= 2) {
    payload_ = length - 2;
    phase_ = Phase::nameLength;
    return;
  }
  phase_ = Phase::payload;
  left_ = length;
  if (type_ == kLive) {
    partPath_ = dir_ + "/.quillmarsh-live.jpg.tmp" + std::to_string(++liveCounter_);
    fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
}

void SinkStream::finishFile() {
  if (fd_ < 0) return;
  if (finish_) {
    int fd = fd_;
    // Cleared before the hand-over: the descriptor now belongs to finish_, and end() must neither
    // close it nor unlink the part file.
    fd_ = -1;
    finish_(fd, partPath_, dir_ + "/" + name_);
    return;
  }
  // Data goes to disk before the rename, so the final name does not stand for unwritten content;
  // the directory sync below then makes the rename itself durable.
  if (sync_) ::fdatasync(fd_);
  ::close(fd_);
  fd_ = -1;
  ::rename(partPath_.c_str(), (dir_ + "/" + name_).c_str());
  if (sync_) {
    int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
}

}  // namespace qm::bench
