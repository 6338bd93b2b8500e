// Exact-length receiving: turns the pieces a connection delivers into exactly
// the byte counts the wire format asks for. Each operation is a chain of
// receives, one outstanding at a time, that never asks for more than is
// still missing, so the stream stays aligned on fields and frames: what the
// connection has read ahead of a field stays with the connection for the
// next receive. Each chain calls its completion exactly once, on the
// connection's event loop; the pending receive holds everything the chain
// needs (connection, buffer or file) alive until then.

#ifndef QM_PROTOCOL_RECV_H_
#define QM_PROTOCOL_RECV_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "protocol/connection.h"

namespace qm {

class WorkerPool;

// The most bytes one receive of recvToFile (and of a discard) asks for.
inline constexpr int64_t kChunkLimit = 262144;

using RecvExactlyCompletion = std::function<void(std::optional<Bytes> bytes)>;

// Gathers exactly `n` bytes and hands them over, or nothing when the stream
// ends or fails first. n <= 0 completes at once (synchronously) with an empty
// buffer and makes no receive. Memory grows with what arrives, never with
// what `n` declares.
void recvExactly(ConnPtr conn, int64_t n, RecvExactlyCompletion completion,
                 Bytes accumulated = {});

// Streams exactly `remaining` bytes into `file` (owned by the caller, kept
// alive by the caller's completion binding; never closed here), in receives
// of at most kChunkLimit bytes. completion(ok, received, writeError): ok when
// all bytes arrived and were written; received counts the bytes written to
// the file. When a write fails, the rest of the bytes are still read and
// discarded so the stream stays aligned, ok is false and writeError says
// why the write failed; writeError is no error whenever the stream ended
// first (the connection is gone, whatever the file did). With a `digest`,
// each chunk is added to it once written, so once ok and hashed it holds
// exactly the bytes written, in order.
using RecvToFileCompletion =
    std::function<void(bool ok, int64_t received, const fs::Error& writeError)>;

// The SHA-256 of a stream's content, fed as recvToFile writes it (never
// read back). Without `workers` the writer of each chunk hashes it right
// after writing it. With them the chunks are hashed behind the writes, one
// at a time in the order written, while the stream goes on: at most a few
// chunks behind (the next receive waits for room), each chunk's bytes held
// until hashed. Loop thread only, but for the hashing itself.
class ContentDigest {
 public:
  explicit ContentDigest(WorkerPool* workers = nullptr);

  // Runs `then` (on the loop) once every chunk written so far is hashed: at
  // once, before returning, when none is waiting.
  void whenHashed(std::function<void()> then);

  // The digest of every chunk written; only once they are hashed (see
  // whenHashed). Once.
  std::optional<Sha256Digest> finish();

  // For the receive chain: whether the writer of a chunk hashes it itself;
  // a chunk written (`self` is this digest's owner; `chunk`, when not null,
  // owns the `size` bytes at `data`); and `then` once at most a few chunks
  // wait for their hash.
  bool hashedByWriter() const { return workers_ == nullptr; }
  void written(const std::shared_ptr<ContentDigest>& self, const uint8_t* data, size_t size,
               std::shared_ptr<Bytes> chunk);
  void whenRoom(std::function<void()> then);

 private:
  void pump(const std::shared_ptr<ContentDigest>& self);  // self: this
  size_t backlog() const;

  WorkerPool* workers_;
  Sha256 digest_;  // touched by one worker at a time, or by the writer
  std::deque<std::shared_ptr<Bytes>> waiting_;  // written, not hashed, oldest first
  bool running_ = false;                        // a worker hashes the one before them
  std::function<void()> roomWaiter_;
  std::vector<std::function<void()>> hashedWaiters_;
};

void recvToFile(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                RecvToFileCompletion completion, int64_t received = 0,
                std::shared_ptr<ContentDigest> digest = nullptr);

// recvToFile, with each chunk written by one of `writers` instead of on the
// loop, so that a write held up by the disk holds up only this stream: the
// chunk is copied out of the connection's buffer, handed over, and the next
// receive is made once it is written (one chunk of at most kChunkLimit bytes
// in flight per stream). `file` is touched only by the worker writing it
// until that write has ended (and so is a digest without workers, which
// that worker feeds with the chunk it wrote). Same completion as
// recvToFile, on the loop.
void recvToFileByWorkers(ConnPtr conn, int64_t remaining, std::shared_ptr<fs::WritableFile> file,
                         WorkerPool& writers, RecvToFileCompletion completion,
                         std::shared_ptr<ContentDigest> digest = nullptr);

// Reads and drops exactly `n` bytes in bounded receives; completion(true)
// when all arrived.
void recvDiscard(ConnPtr conn, int64_t n, std::function<void(bool ok)> completion);

}  // namespace qm

#endif  // QM_PROTOCOL_RECV_H_
