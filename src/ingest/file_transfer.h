// Receiving a photo file message into the connection's directory: the name is
// read whole, the content streams through a temporary file, and only a
// complete file is published, under a name that overwrites nothing.

#ifndef QM_INGEST_FILE_TRANSFER_H_
#define QM_INGEST_FILE_TRANSFER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ingest/saved_paths.h"
#include "ingest/storage_plan.h"
#include "platform/fs.h"
#include "protocol/conn_state.h"
#include "protocol/connection.h"

namespace asio {
class io_context;
}

namespace qm {

class WorkerPool;
class DirectoryFlushes;
class Connection;
struct PhotoQueue;

// Folders whose volume facts Ingest keeps at most.
inline constexpr size_t kMaxFoldersKnown = 1024;

// Photos of one connection that may be read, flushed and published at once
// before its reader waits for the oldest to be announced. Each holds only
// its open temporary file, never its content.
inline constexpr size_t kMaxPhotosInFlight = 64;

// What the file transfers of the whole process share. Owned by the process
// object (receiver) and used only on its event loop; tests build their own.
struct Ingest {
  // `folderPath` is the absolute output folder; `sideFileNames` are the names
  // of the files the receiver and the plug-in keep directly inside it, which
  // no photo stored there may take.
  Ingest(std::string folder, std::vector<std::string> sideFiles)
      : folderPath(std::move(folder)), sideFileNames(std::move(sideFiles)) {}

  // The loop the transfers run on, to which they post the later slices of
  // their name searches. Set before the first transfer.
  asio::io_context* mainLoop = nullptr;
  // The workers that flush photos to the disk off the loop, and the grouped
  // directory flushes that run on them; owned by the process. Without them
  // the flushes run on the loop itself.
  WorkerPool* flushPool = nullptr;
  DirectoryFlushes* directoryFlushes = nullptr;
  // The workers that create the temporary files and ask whether names are
  // free, which on a disk wait for every other change to the folder; apart
  // from the flush workers, so that neither waits behind the other. Without
  // them both run on the loop.
  WorkerPool* folderPool = nullptr;
  // The workers that hash the content of photos for receipts, behind its
  // writes, so that the hash holds up neither the loop nor the stream.
  // Without them the writer of each chunk hashes it.
  WorkerPool* digestPool = nullptr;
  // Grouped flushes of the whole file system, where the system has them:
  // they then stand for each photo's data flush and for the directory
  // flushes, so one flush covers the content of every photo complete before
  // it began and every move made before it began. Null: per-file flushes.
  DirectoryFlushes* fileSystemFlushes = nullptr;
  std::string folderPath;
  std::vector<std::string> sideFileNames;

  // Received name -> absolute path of its latest stored copy (bounded).
  SavedPaths lastSavedByName;

  // Per folder that photos went to: the facts of its volume, found with the
  // first temporary file there, and what was learned there since (the
  // publish way that works, a refused name, the grouped flush's figures,
  // whether the folder's own entry is durable). Each photo's StoragePlan is
  // computed from it. Bounded: past kMaxFoldersKnown folders it starts
  // afresh, and the facts are found again.
  std::unordered_map<std::string, VolumeState> volumes;
  // The machine's unwritten file data (fs::unwrittenBytesOnMachine) as read
  // last, and when: read again at most every few milliseconds, where the
  // grouped flush is possible at all.
  uint64_t unwrittenBytes = 0;
  std::chrono::steady_clock::time_point unwrittenReadAt;

  // Temporary files of the file transfers now running, each under its path
  // folded for case and normalisation (text::foldedName) where the volume
  // may fold names, so that two transfers never write through one file,
  // also where the file system folds them. Each with the file it is, once
  // created (a candidate being created by a worker has none yet), so that a
  // clean stop removes them.
  struct PartInFlight {
    std::string path;
    fs::FileIdentity identity;
  };
  std::unordered_map<std::string, PartInFlight> partFilesInUse;

  // Destinations chosen for publishes now running (handed to a worker, not
  // yet moved), folded like partFilesInUse: they count as taken, so two
  // photos of one name in flight at once get the names a one-by-one run
  // would give them, and two publishes never race for one name.
  std::unordered_set<std::string> namesBeingPublished;

  // Per connection with photos not yet announced: those photos in the order
  // they were sent, and what waits for them. Entries go when empty.
  std::unordered_map<const Connection*, std::shared_ptr<PhotoQueue>> photosPending;
};

// Takes over the reading of `conn` for one file message whose declared
// payload length is `length` and stores its content in `state->dir`. Once
// the content is read (and written to its temporary file) it calls `next`
// (the reader's next message) while the photo is flushed and published,
// unless the connection has kMaxPhotosInFlight photos not yet announced:
// then `next` waits until the oldest is. It does so also after a transfer
// that was cut off or could not be stored (its content is read to the end
// either way). It reads nothing more from `conn`, and drops `next` uncalled,
// when the stream ends or the name cannot be read, is not UTF-8 or holds a
// slash or a NUL. Its steps run on ingest.mainLoop, to which it posts the
// later slices of its name searches; its flushes and its first move run on
// ingest.flushPool, and for a photo larger than one receive on a disk the
// creation of its temporary file and the query of its name on
// ingest.folderPool (each on the loop when there is none); the photo is
// announced only once it is durable under its name. `ingest` outlives the
// transfer.
// A connection's photos are announced in the order sent: a complete file is
// recorded in ingest.lastSavedByName under the name as received; "MSG ",
// "RENAMED ", "RECEIVED " and "INCOMPLETE " lines report each transfer.
// When state->receipts is set as the content begins, the content's SHA-256
// is computed as it is written, and right after each RECEIVED or INCOMPLETE
// line a receipt frame (protocol/receipt.h) goes to `conn`: stored, with the
// stored name, the session folder and the digest, or failed with the line's
// reason; none for a photo cut off by the end of the connection. A peer's
// end closes `conn` only after the receipts of the photos it sent.
void receiveFile(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length,
                 std::function<void()> next);

// Removes the temporary file of every photo in flight, for a clean stop that
// ends the process right after (nothing of theirs will be published): only
// files that are still the ones their transfers created.
void discardPhotosInFlight(Ingest& ingest);

// Runs `then` on the loop once every photo of `conn` whose file message has
// begun is announced or has failed: at once (before returning) when none is
// pending. What waits runs in the order it asked.
void afterPendingPhotos(Ingest& ingest, const Connection& conn, std::function<void()> then);

}  // namespace qm

#endif  // QM_INGEST_FILE_TRANSFER_H_
