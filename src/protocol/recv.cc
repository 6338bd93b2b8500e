// Exact-length receive chains; see recv.h.
//
// Every step makes one receive and continues in its completion, binding the
// values the next step needs; nothing is kept outside the chain.

#include "protocol/recv.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "platform/digest.h"
#include "platform/worker_pool.h"

namespace qm {
namespace {

constexpr int64_t kReserveLimit = 1 << 20;

}  // namespace

void recvExactly(ConnPtr conn, int64_t n, RecvExactlyCompletion completion,
                 Bytes accumulated) {
  if (n <= 0) {
    completion(Bytes{});
    return;
  }
  int64_t missing = n - static_cast<int64_t>(accumulated.size());
  size_t maximum = static_cast<size_t>(std::max<int64_t>(missing, 1));
  Connection* raw = conn.get();
  raw->receive(1, maximum,
               [conn = std::move(conn), n, completion = std::move(completion),
                accumulated = std::move(accumulated)](
                   std::span<const uint8_t> data, bool isComplete,
                   const std::optional<std::string>& error) mutable {
                 if (accumulated.empty() && !data.empty()) {
                   // One allocation for a payload of ordinary size; a
                   // declared length alone never reserves more than 1 MiB.
                   accumulated.reserve(static_cast<size_t>(std::min<int64_t>(n, kReserveLimit)));
                 }
                 accumulated.insert(accumulated.end(), data.begin(), data.end());
                 // The receive that brings the last bytes succeeds even when it
                 // also reports the end of the stream or an error.
                 if (static_cast<int64_t>(accumulated.size()) >= n) {
                   completion(std::move(accumulated));
                   return;
                 }
                 if (isComplete || error) {
                   completion(std::nullopt);
                   return;
                 }
                 recvExactly(std::move(conn), n, std::move(completion),
                             std::move(accumulated));
               });
}

namespace {

// Chunks of one stream written and not yet hashed, at most: while more wait,
// the stream's next receive waits (1 MiB a stream at most).
constexpr size_t kChunksHashedBehind = 4;

}  // namespace

ContentDigest::ContentDigest(WorkerPool* workers) : workers_(workers) {}

size_t ContentDigest::backlog() const { return waiting_.size() + (running_ ? 1 : 0); }

// Hands the oldest waiting chunk to a worker when none is hashing, then lets
// whoever waits for the backlog to shrink go on. The chunk is freed on the
// loop, after its hash.
void ContentDigest::pump(const std::shared_ptr<ContentDigest>& self) {
  if (!running_ && !waiting_.empty()) {
    running_ = true;
    std::shared_ptr<Bytes> chunk = std::move(waiting_.front());
    waiting_.pop_front();
    Sha256* digest = &digest_;
    const Bytes* bytes = chunk.get();
    workers_->run(
        [digest, bytes] {
          digest->update(bytes->data(), bytes->size());
          return 0;
        },
        [self, chunk = std::move(chunk)](int) mutable {
          chunk.reset();
          self->running_ = false;
          self->pump(self);
        });
  }
  if (roomWaiter_ && backlog() <= kChunksHashedBehind) {
    std::function<void()> then = std::move(roomWaiter_);
    roomWaiter_ = nullptr;
    then();
  }
  if (backlog() == 0 && !hashedWaiters_.empty()) {
    std::vector<std::function<void()>> waiters;
    waiters.swap(hashedWaiters_);
    for (auto& then : waiters) then();
  }
}

void ContentDigest::written(const std::shared_ptr<ContentDigest>& self, const uint8_t* data,
                            size_t size, std::shared_ptr<Bytes> chunk) {
  if (!workers_) {
    digest_.update(data, size);
    return;
  }
  // The bytes at `data` may be lent for the call only: the hash behind the
  // write gets the chunk's own copy.
  if (!chunk) chunk = std::make_shared<Bytes>(data, data + size);
  waiting_.push_back(std::move(chunk));
  pump(self);
}

void ContentDigest::whenRoom(std::function<void()> then) {
  if (!workers_ || backlog() <= kChunksHashedBehind) {
    then();
    return;
  }
  roomWaiter_ = std::move(then);
}

void ContentDigest::whenHashed(std::function<void()> then) {
  if (backlog() == 0) {
    then();
    return;
  }
  hashedWaiters_.push_back(std::move(then));
}

std::optional<Sha256Digest> ContentDigest::finish() { return digest_.finish(); }

namespace {

using DigestPtr = std::shared_ptr<ContentDigest>;

// recvToFile with the write-failure flag: once a write has failed, the rest
// of the content is still read (and dropped) so the stream stays aligned.
// `writers` null: each chunk is written on the loop; else by a worker.
void recvToFileStep(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                    DigestPtr digest, WorkerPool* writers, RecvToFileCompletion completion,
                    int64_t received, fs::Error writeError);

// A chunk of `size` bytes at `data` was written (`written`; `chunk`, when
// not null, owns those bytes) or its write failed: the chain goes on once
// the hashes behind the writes have room.
void afterChunk(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                DigestPtr digest, WorkerPool* writers, RecvToFileCompletion completion,
                int64_t received, const uint8_t* data, std::shared_ptr<Bytes> chunk,
                size_t size, bool written) {
  fs::Error writeError;
  if (written) {
    received += static_cast<int64_t>(size);
    if (digest && !digest->hashedByWriter()) digest->written(digest, data, size, std::move(chunk));
  } else {
    writeError = file->error() ? file->error() : fs::Error::unknown();
  }
  chunk.reset();
  ContentDigest* waitFor = digest.get();
  auto next = [conn = std::move(conn), remaining, file = std::move(file),
               digest = std::move(digest), writers, completion = std::move(completion),
               received, writeError]() mutable {
    recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest), writers,
                   std::move(completion), received, writeError);
  };
  if (!waitFor) {
    next();
    return;
  }
  waitFor->whenRoom(std::move(next));
}

// Writes one chunk and, when the stream is hashed by its writer, adds the
// chunk to the digest once it is written: the digest covers exactly the
// bytes the file holds, in order (one chunk per stream is written at a
// time).
bool writeChunk(fs::WritableFile& file, ContentDigest* digest, const uint8_t* data,
                size_t size) {
  if (!file.writeAll(data, size)) return false;
  if (digest) digest->written(nullptr, data, size, nullptr);
  return true;
}

void recvToFileStep(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                    DigestPtr digest, WorkerPool* writers, RecvToFileCompletion completion,
                    int64_t received, fs::Error writeError) {
  if (remaining <= 0) {
    completion(!writeError, received, writeError);
    return;
  }
  size_t maximum = static_cast<size_t>(std::min(remaining, kChunkLimit));
  Connection* raw = conn.get();
  raw->receive(
      1, maximum,
      [conn = std::move(conn), remaining, file = std::move(file), digest = std::move(digest),
       writers, completion = std::move(completion), received, writeError](
          std::span<const uint8_t> data, bool isComplete,
          const std::optional<std::string>& error) mutable {
        if (data.empty()) {
          if (isComplete || error) {
            completion(false, received, fs::Error());
            return;
          }
          recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest),
                         writers, std::move(completion), received, writeError);
          return;
        }
        // Bytes that arrived are written whatever else the receive reported;
        // a stream that has ended shows up at the next receive.
        remaining -= static_cast<int64_t>(data.size());
        if (writeError) {
          recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest),
                         writers, std::move(completion), received, writeError);
          return;
        }
        ContentDigest* writerDigest = digest && digest->hashedByWriter() ? digest.get() : nullptr;
        if (!writers) {
          bool written = writeChunk(*file, writerDigest, data.data(), data.size());
          afterChunk(std::move(conn), remaining, std::move(file), std::move(digest), writers,
                     std::move(completion), received, data.data(), nullptr, data.size(),
                     written);
          return;
        }
        // Both steps hold the file (and the digest): the write (taken
        // before the arguments, whose order is unspecified, move them) and
        // the chain after it; the worker alone touches them until it is
        // done. The chunk belongs to the chain after the write, which runs
        // once the write has ended (and hands it to the hash behind the
        // write, if any): it is freed on the loop that made it, so the
        // workers never free the loop's memory (which would make the loop
        // wait for the allocator's lock).
        auto chunk = std::make_shared<Bytes>(data.begin(), data.end());
        std::shared_ptr<fs::WritableFile> target = file;
        DigestPtr held = writerDigest ? digest : nullptr;
        const Bytes* bytes = chunk.get();
        writers->run(
            [target = std::move(target), held = std::move(held), bytes] {
              return writeChunk(*target, held.get(), bytes->data(), bytes->size()) ? 1 : 0;
            },
            [conn = std::move(conn), remaining, file = std::move(file),
             digest = std::move(digest), writers, completion = std::move(completion), received,
             chunk = std::move(chunk)](int written) mutable {
              const size_t size = chunk->size();
              const uint8_t* at = chunk->data();
              afterChunk(std::move(conn), remaining, std::move(file), std::move(digest),
                         writers, std::move(completion), received, at, std::move(chunk), size,
                         written != 0);
            });
      });
}

}  // namespace

void recvToFile(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                RecvToFileCompletion completion, int64_t received,
                std::shared_ptr<ContentDigest> digest) {
  recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest), nullptr,
                 std::move(completion), received, fs::Error());
}

void recvToFileByWorkers(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                         WorkerPool& writers, RecvToFileCompletion completion,
                         std::shared_ptr<ContentDigest> digest) {
  recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest), &writers,
                 std::move(completion), 0, fs::Error());
}

void recvDiscard(ConnPtr conn, int64_t n, std::function<void(bool ok)> completion) {
  if (n <= 0) {
    completion(true);
    return;
  }
  size_t maximum = static_cast<size_t>(std::min(n, kChunkLimit));
  Connection* raw = conn.get();
  raw->receive(1, maximum,
               [conn = std::move(conn), n, completion = std::move(completion)](
                   std::span<const uint8_t> data, bool isComplete,
                   const std::optional<std::string>& error) mutable {
                 int64_t left = n - static_cast<int64_t>(data.size());
                 if (left <= 0) {
                   completion(true);
                   return;
                 }
                 if (isComplete || error) {
                   completion(false);
                   return;
                 }
                 recvDiscard(std::move(conn), left, std::move(completion));
               });
}

}  // namespace qm
