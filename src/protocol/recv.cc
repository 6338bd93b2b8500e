// Exact-length receive chains; see recv.h.
//
// Every step makes one receive and continues in its completion, binding the
// values the next step needs; nothing is kept outside the chain.

#include "protocol/recv.h"

#include <algorithm>
#include <memory>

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

// recvToFile with the write-failure flag: once a write has failed, the rest
// of the content is still read (and dropped) so the stream stays aligned.
// `writers` null: each chunk is written on the loop; else by a worker.
void recvToFileStep(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                    std::shared_ptr<Sha256> digest, WorkerPool* writers,
                    RecvToFileCompletion completion, int64_t received, fs::Error writeError);

// A chunk of `size` bytes was written (`written`) or its write failed: the
// chain goes on.
void afterChunk(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                std::shared_ptr<Sha256> digest, WorkerPool* writers,
                RecvToFileCompletion completion, int64_t received, size_t size, bool written) {
  fs::Error writeError;
  if (written) {
    received += static_cast<int64_t>(size);
  } else {
    writeError = file->error() ? file->error() : fs::Error::unknown();
  }
  recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest), writers,
                 std::move(completion), received, writeError);
}

// Writes one chunk and, when the stream is hashed, adds the chunk to the
// digest once it is written: the digest covers exactly the bytes the file
// holds, in order (one chunk per stream is written at a time).
bool writeChunk(fs::WritableFile& file, Sha256* digest, const uint8_t* data, size_t size) {
  if (!file.writeAll(data, size)) return false;
  if (digest) digest->update(data, size);
  return true;
}

void recvToFileStep(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                    std::shared_ptr<Sha256> digest, WorkerPool* writers,
                    RecvToFileCompletion completion, int64_t received, fs::Error writeError) {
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
        if (!writers) {
          bool written = writeChunk(*file, digest.get(), data.data(), data.size());
          afterChunk(std::move(conn), remaining, std::move(file), std::move(digest), writers,
                     std::move(completion), received, data.size(), written);
          return;
        }
        // Both steps hold the file and the digest: the write (taken before
        // the arguments, whose order is unspecified, move them) and the
        // chain after it; the worker alone touches them until it is done. The
        // chunk belongs to the chain after the write, which runs once the
        // write has ended: it is freed on the loop that made it, so the
        // workers never free the loop's memory (which would make the loop
        // wait for the allocator's lock).
        auto chunk = std::make_shared<Bytes>(data.begin(), data.end());
        std::shared_ptr<fs::WritableFile> target = file;
        std::shared_ptr<Sha256> hashing = digest;
        const Bytes* bytes = chunk.get();
        writers->run([target = std::move(target), hashing = std::move(hashing), bytes] {
                       return writeChunk(*target, hashing.get(), bytes->data(), bytes->size())
                                  ? 1
                                  : 0;
                     },
                     [conn = std::move(conn), remaining, file = std::move(file),
                      digest = std::move(digest), writers, completion = std::move(completion),
                      received, chunk = std::move(chunk)](int written) mutable {
                       const size_t size = chunk->size();
                       chunk.reset();
                       afterChunk(std::move(conn), remaining, std::move(file), std::move(digest),
                                  writers, std::move(completion), received, size, written != 0);
                     });
      });
}

}  // namespace

void recvToFile(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                RecvToFileCompletion completion, int64_t received,
                std::shared_ptr<Sha256> digest) {
  recvToFileStep(std::move(conn), remaining, std::move(file), std::move(digest), nullptr,
                 std::move(completion), received, fs::Error());
}

void recvToFileByWorkers(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                         WorkerPool& writers, RecvToFileCompletion completion,
                         std::shared_ptr<Sha256> digest) {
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
