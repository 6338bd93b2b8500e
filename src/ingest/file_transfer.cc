// Receiving one photo file message; see file_transfer.h.
//
// Payload: a 2-byte little-endian name length N, N bytes of UTF-8 name, then
// the content, whose length follows from the frame's declared length alone.
// The steps below run in receive completions on the main loop, one receive
// outstanding at a time; the Transfer record travels from step to step in the
// completions and is the only place the transfer's values live.
//
// What a reader of the output folder can rely on:
//   - a photo is announced only once its content and its name are on the
//     drive: its data is fdatasync'ed (or covered by a grouped flush of the
//     whole file system, only where that reaches the drive) before it is
//     published, the directory is synced after, and a folder's own entry is
//     flushed into its parent before its first photo is announced;
//   - publishing never replaces anything (an exclusive rename, a hard link,
//     or a placeholder of the receiver's own renamed over, whichever the
//     volume allows; a name taken in the meantime leads to a new choice),
//     and publishes only the file this transfer created: a temporary file
//     replaced meanwhile is never announced;
//   - a name the volume refuses is stored under its Windows-safe form;
//   - content is written only into a ".part" file created exclusively inside
//     the connection's directory: an existing entry under that name (a
//     stored photo, a leftover of a crash, a link) is skipped like a taken
//     name, never replaced, written through or unlinked;
//   - the receiver removes only the temporary files it created itself, and
//     an incomplete or unwritable transfer leaves none of them behind;
//   - a photo that cannot be stored for a reason on this side (a folder
//     missing or replaced, no space, no inodes, no permission) is still read
//     to its end and reported, and the connection's next message is read;
//   - names in flight are compared as a case- and normalisation-folding file
//     system would compare them wherever the folder's volume may fold names
//     (the storage plan says), and as they are where it does not.
//
// Which way a photo takes (where its folder operations and writes run, how
// it is flushed and published, by which naming rules) is its PhotoPlan,
// computed by planPhoto() (storage_plan.h) from its folder's VolumeState:
// once when the photo begins, again when its first temporary file has told
// the volume's facts, and when its flush begins.
//
// Flushing runs on the flush workers, so the loop reads every connection
// meanwhile. In the usual case one worker job does the content's fdatasync
// and the no-replace move to the name as sent; a name found taken (or
// reserved by another publish now running) sends the search for a counter
// name back to the loop, which knows the names in use (temporary files,
// side files, reserved destinations). Every move is then covered by a
// grouped directory flush (one fsync for every move made in that directory
// before it began, see DirectoryFlushes). A file system held in memory has
// no device to flush to: there a photo is moved on the loop as soon as it is
// written, and announced without any flush. On a disk, a photo larger than
// one receive also has its temporary file created and its name queried by
// the folder workers (ingest.folderPool), since each waits for the folder's
// other changes; a small photo's stay on the loop, where they cost less
// than two round trips to a worker.
//
// A connection's reader goes on to its next message as soon as a photo's
// content is in its temporary file, so up to kMaxPhotosInFlight photos of
// one connection flush at once (the disk batches concurrent flushes); at
// that bound the reader waits for the oldest. Each photo has a place in its
// connection's PhotoQueue from its first content byte; its outcome (the
// RENAMED and RECEIVED lines with the stored path recorded, or the
// INCOMPLETE line) is kept there until every photo sent before it has been
// reported, so lines and stored paths follow the order sent. Messages that
// refer to stored photos wait in the reader for the queue to empty
// (afterPendingPhotos), so none sees a stale stored path.
//
// On a connection that asked for receipts, each photo's content is hashed
// (SHA-256) as it is written, by the digest workers behind the writes, and
// its receipt frame follows its RECEIVED or INCOMPLETE line, in the same
// order; a stored photo is reported once its digest holds every byte.
//
// The searches for a free temporary name and a free counter name test one
// candidate per file-system call; they run in slices that yield to the event
// loop between them, so a device that sends one name over and over pays for
// its own searches and never holds up another device's photos.

#include "ingest/file_transfer.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "ingest/destination.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/worker_pool.h"
#include "protocol/frame.h"
#include "protocol/receipt.h"
#include "protocol/recv.h"
#include "platform/log.h"

namespace qm {
namespace {

constexpr int64_t kNameLengthSize = kFileNameLengthSize;
// The system's limit on the length of one file name, in bytes.
constexpr size_t kNameMax = fs::kMaxNameBytes;
// How many candidates one slice of a name search tests before it yields.
constexpr int kCandidatesPerSlice = 32;
// How many times a publish may find its chosen free name taken by the time
// it moves there (another writer in the folder) before it gives up and
// reports the photo as not stored.
constexpr int kMaxPublishRaces = 100;

}  // namespace

// One photo's place in its connection's queue: its start line and its
// outcome, each logged once the photos before it are reported, so that a
// connection's lines read as if its photos were received one at a time.
struct PendingPhoto {
  std::string startLine;  // the MSG line, once the content starts
  bool startLogged = false;
  bool settled = false;
  std::function<void()> report;
};

struct PhotoQueue {
  std::deque<std::shared_ptr<PendingPhoto>> photos;  // in the order sent
  std::function<void()> parkedReader;  // the reader's next message, at the bound
  std::vector<std::function<void()>> afterAll;  // waits for the queue to empty
};

namespace {

struct Transfer {
  Ingest* ingest;
  ConnPtr conn;
  std::shared_ptr<ConnState> state;
  std::function<void()> next;  // the reader's next message, until handed on
  std::shared_ptr<PendingPhoto> place;  // in the connection's PhotoQueue
  // Keeps the connection open after its peer's end until the photo is
  // settled, so a device that waits for the end knows its photos are stored.
  std::shared_ptr<void> keepOpen;
  std::string name;      // as received
  std::string dir;       // the connection's directory when the transfer began
  std::string partPath;  // created by this transfer
  std::string partKey;   // its folded form, in partFilesInUse until the end
  std::string foldedDir;  // dir folded like the keys
  std::string reservedKey;  // in namesBeingPublished while a worker moves there
  fs::FileIdentity partIdentity;
  std::shared_ptr<fs::WritableFile> file;
  // The content's SHA-256, fed as it is written (by the digest workers,
  // behind the writes), when the connection asked for receipts when the
  // photo began; null otherwise (no cost).
  std::shared_ptr<ContentDigest> digest;
  int64_t contentLength = 0;
  int64_t received = 0;
  bool madeDirectory = false;  // the directory was made again once already

  // The publish's search: the name whose candidates are tried (shortened
  // when they grow too long), where that sequence stands, and the ones found
  // taken by the move itself though the existence query saw them free.
  std::string publishName;
  DestinationCandidates candidates{""};
  int races = 0;
  bool flushed = false;  // the content is on the disk (or in memory) and the file closed
  // The photo's way to the disk (storage_plan.h), computed again as its
  // volume's facts become known and when its flush begins.
  PhotoPlan plan;
  // The volume refused a name under the host's rules: this photo's names
  // follow Windows rules from then on.
  bool windowsNames = false;
  std::chrono::steady_clock::time_point flushBegan;
  std::unordered_set<std::string> foundTaken;
  fs::Error moveError;  // why the last move failed, when it did
};
using TransferPtr = std::shared_ptr<Transfer>;

void onNameLength(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
                  std::function<void()> next, std::optional<Bytes> bytes);
void onName(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
            std::function<void()> next, std::optional<Bytes> bytes);
void searchPartFile(const TransferPtr& t, uint64_t k);
void createPartFileOffLoop(const TransferPtr& t, uint64_t k, std::string path, std::string key);
void onContentReceived(const TransferPtr& t, bool ok, int64_t received,
                       const fs::Error& writeError);
void searchDestination(const TransferPtr& t);
void searchDestinationOffLoop(const TransferPtr& t);
void flushAndPublish(const TransferPtr& t, const std::string& destination);

// Runs `next` from the event loop, after whatever else is ready to run.
void yieldThen(const Transfer& t, std::function<void()> next) {
  asio::post(*t.ingest->mainLoop, std::move(next));
}

// What is known of the volume of the transfer's folder (a new entry, facts
// unknown, the first time).
VolumeState& volumeOf(const Transfer& t) {
  auto& volumes = t.ingest->volumes;
  if (volumes.size() >= kMaxFoldersKnown && volumes.count(t.dir) == 0) volumes.clear();
  return volumes[t.dir];
}

// How often the machine's unwritten data is read again, at most.
constexpr auto kUnwrittenReadEvery = std::chrono::milliseconds(20);

StorageMeans meansOf(Ingest& ingest) {
  StorageMeans means;
  means.flushWorkers = ingest.flushPool != nullptr;
  means.folderWorkers = ingest.folderPool != nullptr;
  means.wholeFlush = ingest.fileSystemFlushes != nullptr;
  if (means.wholeFlush) {
    auto now = std::chrono::steady_clock::now();
    if (now - ingest.unwrittenReadAt >= kUnwrittenReadEvery) {
      ingest.unwrittenBytes = fs::unwrittenBytesOnMachine().value_or(0);
      ingest.unwrittenReadAt = now;
    }
    means.unwrittenBytes = ingest.unwrittenBytes;
  }
  return means;
}

// The transfer's plan from what is known now.
void replan(Transfer& t) {
  t.plan = planPhoto(volumeOf(t), t.contentLength, t.dir == t.ingest->folderPath,
                     meansOf(*t.ingest), t.digest != nullptr);
  if (t.windowsNames) t.plan.names = NameRules::windows;
}

// The name whose form is stored: as sent, or its Windows-safe form where the
// volume keeps Windows rules.
std::string diskName(const Transfer& t) {
  return t.plan.names == NameRules::windows ? windowsSafeName(t.name) : t.name;
}

// Reports, from the head of `conn`'s queue, every photo whose outcome is
// known; then lets a reader held at the bound go on, and once the queue is
// empty runs what waited for it.
void drain(Ingest& ingest, const Connection* conn) {
  auto it = ingest.photosPending.find(conn);
  if (it == ingest.photosPending.end()) return;
  std::shared_ptr<PhotoQueue> q = it->second;
  while (!q->photos.empty()) {
    PendingPhoto& first = *q->photos.front();
    if (!first.startLine.empty() && !first.startLogged) {
      first.startLogged = true;
      log(first.startLine);
    }
    if (!first.settled) break;
    std::shared_ptr<PendingPhoto> head = std::move(q->photos.front());
    q->photos.pop_front();
    // Moved out: the report holds its transfer, which holds this place.
    std::function<void()> report = std::move(head->report);
    head->report = nullptr;
    report();
  }
  if (q->parkedReader && q->photos.size() < kMaxPhotosInFlight) {
    std::function<void()> reader = std::move(q->parkedReader);
    q->parkedReader = nullptr;
    reader();
  }
  if (!q->photos.empty() || q->parkedReader) return;
  it = ingest.photosPending.find(conn);
  if (it != ingest.photosPending.end() && it->second == q) ingest.photosPending.erase(it);
  for (auto& then : q->afterAll) then();
}

// Gives the transfer its place behind the connection's earlier photos.
void enqueue(Transfer& t) {
  std::shared_ptr<PhotoQueue>& q = t.ingest->photosPending[t.conn.get()];
  if (!q) q = std::make_shared<PhotoQueue>();
  t.place = std::make_shared<PendingPhoto>();
  t.keepOpen = t.conn->holdOpen();
  q->photos.push_back(t.place);
}

// The photo's content starts: its MSG line is logged now when every earlier
// photo of the connection has been reported, else right after the last.
void announceStart(const TransferPtr& t) {
  t->place->startLine =
      "MSG " + t->name + " \u2014 waiting " + std::to_string(t->contentLength) + " bytes";
  drain(*t->ingest, t->conn.get());
}

// The photo's content has been read: the reader goes on with the next
// message, unless the connection is at its bound of photos in flight. Once
// per transfer.
void releaseReader(const TransferPtr& t) {
  if (!t->next) return;
  std::function<void()> next = std::move(t->next);
  t->next = nullptr;
  auto it = t->ingest->photosPending.find(t->conn.get());
  if (it != t->ingest->photosPending.end() &&
      it->second->photos.size() >= kMaxPhotosInFlight) {
    it->second->parkedReader = std::move(next);
    return;
  }
  next();
}

std::string reasonText(const char* what, const fs::Error& error) {
  return std::string(what) + ": " + error.text();
}

// The key under which a path inside the transfer's directory is one file:
// folded for case and normalisation where the volume may fold names (the
// plan says), else the path as it is.
std::string foldedPath(const Transfer& t, const std::string& component) {
  if (!t.plan.foldNames) return fs::join(t.dir, component);
  return fs::join(t.foldedDir, text::foldedName(component));
}

// The side files of the output folder belong to the receiver and the
// plug-in, and count as taken even before they exist: a photo stored under
// one of their names (in any case or normalisation: on a folding file
// system it is the same file) would be read as commands and deleted by the
// relay, replaced by the next live frame or state document, or have
// decisions appended to it.
bool isSideFile(const Ingest& ingest, const std::string& dir, const std::string& component) {
  // Only such a name needs the path test, which costs.
  return isSideFileName(ingest.sideFileNames, component) &&
         fs::absolutePath(dir) == ingest.folderPath;
}

std::string incompleteLine(const Transfer& t, int64_t received, const std::string& reason) {
  return "INCOMPLETE " + t.name + " \u2014 got " + std::to_string(received) + "/" +
         std::to_string(t.contentLength) + " (" + reason + ")";
}

// What became of a photo: stored under `finalPath`, or (finalPath empty) not
// stored after `received` bytes, for `reason`; `dropped` when the reason is
// that the connection ended.
struct Outcome {
  std::string finalPath;
  int64_t received = 0;
  std::string reason;
  bool dropped = false;
};

// The session folder's name for a receipt: "" for the output folder (a
// session folder always sits directly inside it).
std::string sessionOf(const Transfer& t) {
  return t.dir == t.ingest->folderPath ? std::string() : fs::lastComponent(t.dir);
}

// The receipt of a photo whose outcome was just reported, on a connection
// that asked for receipts: only what the device can still receive.
void sendReceipt(Transfer& t, const Outcome& o) {
  if (!t.digest || o.dropped) return;
  Receipt r;
  r.name = t.name;
  r.bytes = o.received;
  std::optional<Sha256Digest> digest;
  if (!o.finalPath.empty()) digest = t.digest->finish();
  if (digest) {
    r.event = Receipt::Event::stored;
    r.file = fs::lastComponent(o.finalPath);
    r.session = sessionOf(t);
    r.sha256 = lowerHex(*digest);
  } else {
    // Stored, but no digest to vouch for it: reported as not stored, so the
    // device keeps its copy and sends it again.
    r.event = Receipt::Event::failed;
    r.expected = t.contentLength;
    r.reason = o.finalPath.empty() ? o.reason : "could not compute the digest";
  }
  sendFramed(t.conn, static_cast<uint8_t>(MessageType::receipt), encodeReceipt(r));
}

// Reports a photo's outcome, in its turn: a stored photo is recorded under
// its name as received and announced by its RENAMED and RECEIVED lines, one
// not stored by its INCOMPLETE line; then, when the device asked, its
// receipt. Only then is the connection's close let through, so a device
// that waits for the end has every receipt before it.
void reportOutcome(Transfer& t, const Outcome& o) {
  if (!o.finalPath.empty()) {
    t.ingest->lastSavedByName.record(t.state->id, t.name, o.finalPath);
    std::string finalName = fs::lastComponent(o.finalPath);
    if (finalName != t.name)
      log("RENAMED " + t.name + " \u2192 " + finalName + " (avoided overwrite)");
    log("RECEIVED " + finalName + " (" + std::to_string(o.received) + " bytes)");
  } else {
    log(incompleteLine(t, o.received, o.reason));
  }
  sendReceipt(t, o);
  t.keepOpen.reset();
}

// The photo's outcome is known: it is reported once every earlier photo of
// the connection has been reported.
void settleNow(const TransferPtr& t, Outcome outcome) {
  t->place->settled = true;
  t->place->report = [t, outcome = std::move(outcome)] { reportOutcome(*t, outcome); };
  drain(*t->ingest, t->conn.get());
}

// settleNow, for a stored photo whose receipt needs the digest once the
// digest holds every byte (the reader may go on meanwhile).
void settle(const TransferPtr& t, Outcome outcome) {
  if (t->digest && !outcome.finalPath.empty()) {
    ContentDigest* digest = t->digest.get();
    digest->whenHashed([t, outcome = std::move(outcome)]() mutable {
      settleNow(t, std::move(outcome));
    });
    return;
  }
  settleNow(t, std::move(outcome));
}

void releaseReservation(Transfer& t) {
  if (t.reservedKey.empty()) return;
  t.ingest->namesBeingPublished.erase(t.reservedKey);
  t.reservedKey.clear();
}

// Ends a transfer whose photo was not stored: the temporary file removed
// (only when it is still the one this transfer created), the line in its
// turn, and the connection's next message when it is not read yet.
void fail(const TransferPtr& t, int64_t received, const std::string& reason,
          bool dropped = false) {
  // Closed first: on Windows a file removed while still open keeps its name
  // until it is closed. Removed before the line, so that whoever reads the
  // line finds the temporary file gone.
  if (t->file) t->file->close();
  if (!t->partPath.empty()) fs::removeIfSameFile(t->partPath, t->partIdentity);
  releaseReservation(*t);
  t->ingest->partFilesInUse.erase(t->partKey);
  settle(t, Outcome{"", received, reason, dropped});
  releaseReader(t);
}

// A photo that cannot be stored: its content is still read to the end, so
// the stream stays aligned and the connection's next message is read.
void discardContent(const TransferPtr& t, std::string reason) {
  announceStart(t);
  recvDiscard(t->conn, t->contentLength, [t, reason = std::move(reason)](bool ok) {
    settle(t, ok ? Outcome{"", 0, reason, false} : Outcome{"", 0, "connection dropped", true});
    releaseReader(t);
  });
}

void startContent(const TransferPtr& t) {
  announceStart(t);
  auto onReceived = [t](bool ok, int64_t received, const fs::Error& writeError) {
    onContentReceived(t, ok, received, writeError);
  };
  // Where flushes make the disk slow, a write of the content may wait on it
  // too: the content of a photo larger than one receive is written by the
  // workers, so the loop never waits for those writes. A smaller one is
  // written at once, which spares it the hand-over's round trip (the plan
  // says which, storage_plan.h).
  if (t->plan.writeOffLoop) {
    recvToFileByWorkers(t->conn, t->contentLength, t->file, *t->ingest->flushPool,
                        std::move(onReceived), t->digest);
  } else {
    recvToFile(t->conn, t->contentLength, t->file, std::move(onReceived), 0, t->digest);
  }
}

// The temporary name of candidate `k` (tag "" first, then ".<k>"), of the
// name's form for the volume. On a volume keeping Windows rules under a
// POSIX system one that would be a device name gets a "-" in front, so the
// volume keeps it as a file (the Windows build's own file layer reaches
// such names as files already).
std::string partComponent(const Transfer& t, uint64_t k) {
  std::string tag = k == 0 ? "" : "." + std::to_string(k);
  std::string component = temporaryName(diskName(t), tag);
  if (kHostNameRules != NameRules::windows && t.plan.names == NameRules::windows &&
      !storableAsGiven(component, NameRules::windows))
    component = temporaryName("-" + diskName(t), tag);
  return component;
}

// Where the volume refused `component` (its error may say so: EINVAL, or
// what exFAT and others give for a character they forbid) and the photo's
// names do not follow Windows rules yet, they do from now on, for this photo
// and the volume's next ones: true when the name's Windows form differs, so
// that trying it is worth it.
bool takeWindowsNames(const TransferPtr& t, const fs::Error& error, const std::string& component) {
  if (t->windowsNames || t->plan.names == NameRules::windows || !error.mayBeRefusedName())
    return false;
  if (storableAsGiven(component, NameRules::windows)) return false;
  t->windowsNames = true;
  volumeOf(*t).refusedAName = true;
  replan(*t);
  return true;
}

// The reason of an INCOMPLETE line for a photo that could not be written: the
// system's words, except where they would mislead (a refused name read as
// a missing folder or a bad argument).
std::string writeFailure(const Transfer& t, const fs::Error& error) {
  if (error.refusesName() ||
      (error.folderMissing() && t.plan.names == NameRules::windows && fs::pathExists(t.dir)))
    return "could not write: the volume refuses the name";
  return reasonText("could not write", error);
}

// What the create of one temporary-file candidate gave.
struct Created {
  std::shared_ptr<fs::WritableFile> file;  // open on success
  fs::FileIdentity identity;
  bool findFacts = false;  // asked to find the volume's facts (into facts)
  std::optional<fs::VolumeFacts> facts;
  bool madeDirectory = false;
  fs::Error error;  // why it was not created, when it was not
};

// Creates `path` exclusively (its directory `dir` made again when missing,
// unless out.madeDirectory says it was made once already) and reads the new
// file's identity. Touches only what it is handed, so it may run on a
// worker.
void createPart(const std::string& dir, const std::string& path, Created& out) {
  for (;;) {
    fs::WritableFile file = fs::WritableFile::createExclusive(path);
    if (!file.isOpen()) {
      out.error = file.error();
      if (out.error.folderMissing() && !out.madeDirectory) {
        // Once more when the directory is made; when that fails, the
        // create's own error says why.
        out.madeDirectory = true;
        fs::createDirectories(dir);
        continue;
      }
      return;
    }
    std::optional<fs::FileIdentity> identity = file.identity();
    if (!identity) {
      fs::removeFile(path);  // just created exclusively: ours
      out.error = fs::Error::unknown();
      return;
    }
    out.error = fs::Error();
    out.identity = *identity;
    if (out.findFacts) out.facts = fs::volumeFactsOf(dir);
    out.file = std::make_shared<fs::WritableFile>(std::move(file));
    return;
  }
}

// The facts of the transfer's volume, found by the system: kept for the
// folder unless found already.
void learnFacts(const Transfer& t, const fs::VolumeFacts& facts) {
  VolumeState& volume = volumeOf(t);
  if (volume.known) return;
  volume.known = true;
  volume.facts = facts;
  volume.publishWay = facts.firstPublishWay;
}

// The first photo into a folder asks for its volume's facts before anything
// is created there, by a folder worker where there is one (on a network or
// FUSE volume that may wait): a volume known to keep Windows rules then gets
// only names it can hold, since some (an SMB share through FUSE) are
// harmed by the mere lookup of a name they cannot hold. A folder that does
// not exist yet has its facts found with its first temporary file instead.
void findFactsThenCreate(const TransferPtr& t) {
  auto found = std::make_shared<std::optional<fs::VolumeFacts>>();
  auto work = [dir = t->dir, found] {
    *found = fs::volumeFactsOf(dir);
    return 0;
  };
  auto done = [t, found](int) {
    if (*found) learnFacts(*t, **found);
    replan(*t);
    searchPartFile(t, 0);
  };
  if (WorkerPool* pool = t->ingest->folderPool) {
    pool->run(std::move(work), std::move(done));
    return;
  }
  work();
  done(0);
}

// Takes the created candidate for the transfer and starts its content, or
// discards the photo when the create failed for another reason than a name
// taken; true either way. False when the name was taken: the search goes on.
bool usePartFile(const TransferPtr& t, std::string path, std::string key, Created& created) {
  // A folder made again is not in its parent for good yet.
  if (created.madeDirectory && !t->madeDirectory) volumeOf(*t).entryDurable = false;
  t->madeDirectory = created.madeDirectory;
  if (!created.file) {
    if (created.error.pathTaken()) return false;
    if (takeWindowsNames(t, created.error, fs::lastComponent(path))) {
      searchPartFile(t, 0);
      return true;
    }
    discardContent(t, writeFailure(*t, created.error));
    return true;
  }
  if (created.facts) learnFacts(*t, *created.facts);
  replan(*t);
  t->partPath = std::move(path);
  t->partKey = std::move(key);
  t->partIdentity = created.identity;
  t->file = std::move(created.file);
  t->ingest->partFilesInUse[t->partKey] = Ingest::PartInFlight{t->partPath, t->partIdentity};
  startContent(t);
  return true;
}

// Creates the transfer's temporary file in `t->dir`: name + ".part" first,
// then name + ".<k>.part" for k = 1, 2, ... Each is created exclusively
// without following links; a name that another running transfer holds
// (compared as the file system may fold it) or that exists is skipped. A
// missing directory (the folder deleted, a session folder never made) is
// made again once.
void searchPartFile(const TransferPtr& t, uint64_t k) {
  const auto& inUse = t->ingest->partFilesInUse;
  for (int tried = 0; tried < kCandidatesPerSlice; ++k) {
    std::string component = partComponent(*t, k);
    std::string key = foldedPath(*t, component);
    if (inUse.count(key) > 0) continue;
    ++tried;
    std::string path = fs::join(t->dir, component);
    if (t->plan.foldersOffLoop) {
      createPartFileOffLoop(t, k, std::move(path), std::move(key));
      return;
    }
    Created created;
    created.madeDirectory = t->madeDirectory;
    created.findFacts = !volumeOf(*t).known;
    createPart(t->dir, path, created);
    if (usePartFile(t, std::move(path), std::move(key), created)) return;
  }
  yieldThen(*t, [t, k] { searchPartFile(t, k); });
}

// The candidate `k` at `path` is created by a worker; its key counts as in
// use meanwhile, so no other transfer tries it. Back on the loop the
// transfer starts its content, tries the next candidate, or is discarded.
void createPartFileOffLoop(const TransferPtr& t, uint64_t k, std::string path, std::string key) {
  t->ingest->partFilesInUse[key];  // held, with no file yet
  auto created = std::make_shared<Created>();
  created->madeDirectory = t->madeDirectory;
  created->findFacts = !volumeOf(*t).known;
  t->ingest->folderPool->run(
      [dir = t->dir, path, created] {
        createPart(dir, path, *created);
        return 0;
      },
      [t, k, path, key, created](int) mutable {
        t->ingest->partFilesInUse.erase(key);
        if (!usePartFile(t, std::move(path), std::move(key), *created)) searchPartFile(t, k + 1);
      });
}

// Runs `work` on the flush workers and `done(result)` on the loop after it;
// without workers, both on the loop.
void offLoop(const Transfer& t, std::function<int()> work, std::function<void(int)> done) {
  if (WorkerPool* pool = t.ingest->flushPool) {
    pool->run(std::move(work), std::move(done));
    return;
  }
  int result = work();
  yieldThen(t, [done = std::move(done), result] { done(result); });
}

// The flush of the whole file system that stands for this photo's data and
// directory flushes, or null when the plan has it flush them itself.
DirectoryFlushes* groupedFlushes(const Transfer& t) {
  return t.plan.flush == FlushWay::grouped ? t.ingest->fileSystemFlushes : nullptr;
}

// Runs `done` on the loop once the folder's own entry is flushed into its
// parent, and each folder's above it up to the output folder, the first
// time a photo into that folder is announced (session folders, folders made
// again): a power cut must not take a folder with the photos announced in
// it. At once when that is done already, or not needed (the output folder
// itself, memory).
void afterFolderEntryFlush(const Transfer& t, std::function<void()> done) {
  if (!t.plan.flushParents || volumeOf(t).entryDurable) {
    done();
    return;
  }
  std::vector<std::string> parents;
  for (std::string d = t.dir; d.size() > t.ingest->folderPath.size() &&
                              d.compare(0, t.ingest->folderPath.size(), t.ingest->folderPath) == 0;
       d = fs::parentDirectory(d))
    parents.push_back(fs::parentDirectory(d));
  if (parents.empty()) parents.push_back(fs::parentDirectory(t.dir));  // a folder elsewhere
  offLoop(
      t,
      [parents = std::move(parents)] {
        bool ok = true;
        for (const std::string& p : parents) ok = fs::syncDirectory(p) && ok;
        return ok ? 0 : 1;
      },
      [ingest = t.ingest, dir = t.dir, done = std::move(done)](int failed) {
        auto it = ingest->volumes.find(dir);
        if (!failed && it != ingest->volumes.end()) it->second.entryDurable = true;
        done();
      });
}

// Runs `done` on the loop once a flush of `dir` covers the move just made
// there, and the folder's own entry is durable. A failing directory flush
// does not stop the announcement: the move is done and the data is on the
// disk. In memory there is nothing to flush.
void afterDirectoryFlush(const Transfer& t, std::function<void()> done) {
  if (t.plan.flush == FlushWay::none) {
    yieldThen(t, std::move(done));
    return;
  }
  const std::string& dir = t.dir;
  auto then = [&t, done = std::move(done)](auto) mutable { afterFolderEntryFlush(t, std::move(done)); };
  DirectoryFlushes* flushes = groupedFlushes(t);
  if (!flushes) flushes = t.ingest->directoryFlushes;
  if (flushes) {
    flushes->flushAfterMove(dir, std::move(then));
    return;
  }
  offLoop(t, [dir] { return fs::syncDirectory(dir) ? 0 : 1; }, std::move(then));
}

enum class Move { done, taken, failed };

// The publish way that worked is the one the volume's next photos try first.
void learnPublishWay(const Transfer& t, fs::PublishWay way) {
  VolumeState& volume = volumeOf(t);
  if (volume.known) volume.publishWay = way;
}

// Moves the temporary file to `destination` unless something is there.
Move moveTo(Transfer& t, const std::string& destination) {
  bool targetExisted = false;
  fs::PublishWay way = t.plan.publish;
  if (fs::publishNoReplace(t.partPath, destination, &way, &targetExisted, &t.moveError)) {
    learnPublishWay(t, way);
    return Move::done;
  }
  return targetExisted ? Move::taken : Move::failed;
}

// A publish the volume refused for its name: the search starts again from
// the name's Windows form, under Windows rules (true), unless the names
// follow them already.
bool retryUnderWindowsNames(const TransferPtr& t, const fs::Error& error,
                            const std::string& destination) {
  if (!takeWindowsNames(t, error, fs::lastComponent(destination))) return false;
  t->publishName = diskName(*t);
  t->candidates = DestinationCandidates(t->publishName, t->plan.names);
  t->foundTaken.clear();
  yieldThen(*t, [t] { searchDestination(t); });
  return true;
}

// The photo is durable under `finalPath`: announced in its turn.
void published(const TransferPtr& t, const std::string& finalPath) {
  t->ingest->partFilesInUse.erase(t->partKey);
  settle(t, Outcome{finalPath, t->received, "", false});
  releaseReader(t);  // still held when the photo was published without a flush
}

// A destination another publish has chosen and not yet moved to.
bool isReserved(const Transfer& t, const std::string& component) {
  const auto& reserved = t.ingest->namesBeingPublished;
  return !reserved.empty() &&
         reserved.count(foldedPath(t, component)) > 0;
}

// Tries `destination` for the complete temporary file. Returns true when the
// transfer ended there (published or failed), false when the name is taken
// and the search goes on.
bool tryDestination(const TransferPtr& t, const std::string& destination) {
  // Only the file this transfer created and wrote may be announced: another
  // program may have moved something else to the temporary path meanwhile.
  if (fs::identityAt(t->partPath) != std::optional<fs::FileIdentity>(t->partIdentity)) {
    t->partPath.clear();  // not ours any more: never removed
    fail(t, t->received, "temporary file replaced");
    return true;
  }
  switch (moveTo(*t, destination)) {
    case Move::done:
      // Announced only once the move is durable.
      afterDirectoryFlush(*t, [t, destination] { published(t, destination); });
      return true;
    case Move::failed:
      if (!retryUnderWindowsNames(t, t->moveError, destination))
        fail(t, t->received, writeFailure(*t, t->moveError));
      return true;
    case Move::taken:
      break;
  }
  t->foundTaken.insert(destination);
  if (++t->races > kMaxPublishRaces) {
    fail(t, t->received, "could not write: no free name");
    return true;
  }
  return false;
}

enum class Next { candidate, sliceDone, failed };

// Steps the transfer's candidates to the next one of this slice that the
// loop does not know to be taken (a side file, reserved by another publish,
// found taken by a move), into `*component`; `*tried` counts the steps of
// the slice, at most kCandidatesPerSlice. A candidate too long for one name
// restarts the sequence from a shortened name, or fails the transfer when
// there is none.
Next nextCandidate(const TransferPtr& t, int* tried, std::string* component) {
  while ((*tried)++ < kCandidatesPerSlice) {
    *component = t->candidates.next();
    if (component->size() > kNameMax) {
      std::string shorter = shortened(t->publishName, component->size() - kNameMax);
      if (shorter.empty()) {
        fail(t, t->received, reasonText("could not write", fs::Error::nameTooLong()));
        return Next::failed;
      }
      t->publishName = std::move(shorter);
      t->candidates = DestinationCandidates(t->publishName, t->plan.names);
      continue;
    }
    if (t->foundTaken.count(fs::join(t->dir, *component)) > 0 ||
        isSideFile(*t->ingest, t->dir, *component) || isReserved(*t, *component))
      continue;
    return Next::candidate;
  }
  return Next::sliceDone;
}

// One slice of the search for a free name, over the destination rule's
// candidates (the name itself, then its counter names from 1): the first
// that is free (not a side file, not reserved by another publish, nothing
// there, not found taken by a move) is tried with the no-replace move: by a
// worker, after the content's flush, while the content is not flushed yet
// (the name reserved meanwhile), else on the loop. A candidate that would
// pass the limit on one name restarts the sequence from a shortened name,
// which is then stored under the usual rename line instead of failing.
// A connection's photos search one after the other, in the order sent (its
// reader goes on only once a photo is handed to a worker), so they get the
// names a one-by-one run would give them.
void searchDestination(const TransferPtr& t) {
  if (!t->flushed && t->plan.foldersOffLoop) {
    searchDestinationOffLoop(t);
    return;
  }
  int tried = 0;
  std::string component;
  Next next;
  while ((next = nextCandidate(t, &tried, &component)) == Next::candidate) {
    std::string destination = fs::join(t->dir, component);
    // Before the flush every candidate is queried, the name itself too: a
    // move that then finds it taken (another program was quicker) resumes
    // the search after the reader went on.
    if ((!t->flushed || !t->candidates.lastWasTheName()) && fs::pathExists(destination))
      continue;
    if (!t->flushed) {
      t->reservedKey = foldedPath(*t, component);
      t->ingest->namesBeingPublished.insert(t->reservedKey);
      flushAndPublish(t, destination);
      return;
    }
    if (tryDestination(t, destination)) return;
  }
  if (next == Next::failed) return;
  yieldThen(*t, [t] { searchDestination(t); });
}

// A candidate of a slice queried by a worker, with where the sequence
// stands after it.
struct Queried {
  std::string component;
  std::string publishName;
  DestinationCandidates after;
};

// The search before the flush where there are workers: the loop steps the
// candidates of one slice past what it knows, a worker queries the file
// system for the first of them with nothing there (such a query waits for
// every other change to the folder under way), and back on the loop that
// one is reserved and handed to the flush, unless another publish reserved
// it meanwhile; then, and when all were taken, the search goes on after it.
void searchDestinationOffLoop(const TransferPtr& t) {
  auto slice = std::make_shared<std::vector<Queried>>();
  int tried = 0;
  std::string component;
  Next next;
  while ((next = nextCandidate(t, &tried, &component)) == Next::candidate)
    slice->push_back(Queried{std::move(component), t->publishName, t->candidates});
  if (next == Next::failed) return;
  if (slice->empty()) {
    yieldThen(*t, [t] { searchDestination(t); });
    return;
  }
  std::vector<std::string> paths;
  for (const Queried& q : *slice) paths.push_back(fs::join(t->dir, q.component));
  t->ingest->folderPool->run(
      [paths = std::move(paths)] {
        for (size_t i = 0; i < paths.size(); ++i)
          if (!fs::pathExists(paths[i])) return static_cast<int>(i);
        return -1;
      },
      [t, slice](int free) {
        const Queried& q = free < 0 ? slice->back() : (*slice)[static_cast<size_t>(free)];
        t->publishName = q.publishName;
        t->candidates = q.after;
        if (free < 0 || isReserved(*t, q.component)) {
          searchDestination(t);
          return;
        }
        t->reservedKey = foldedPath(*t, q.component);
        t->ingest->namesBeingPublished.insert(t->reservedKey);
        flushAndPublish(t, fs::join(t->dir, q.component));
      });
}

// What a worker did with a complete temporary file: flushed its data, then
// (given a first choice) checked that the temporary file is still this
// transfer's and moved it there unless something was in the way.
struct Flushed {
  fs::Error flushError;   // why the data flush failed, when it did
  bool replaced = false;  // the temporary file is not this transfer's any more
  bool moved = false;
  fs::PublishWay way;     // the way to try first; the way that worked once moved
  fs::Error moveError;    // why the move failed for another reason than a taken name
};

// Runs on a worker once the content is on the disk: touches only the paths
// and the result handed to it.
void moveIfOurs(const std::string& partPath, const fs::FileIdentity& identity,
                const std::string& destination, Flushed& out) {
  // Only the file this transfer created and wrote may be announced: another
  // program may have moved something else to the temporary path meanwhile.
  if (fs::identityAt(partPath) != std::optional<fs::FileIdentity>(identity)) {
    out.replaced = true;
    return;
  }
  bool targetExisted = false;
  fs::Error error;
  if (fs::publishNoReplace(partPath, destination, &out.way, &targetExisted, &error)) {
    out.moved = true;
    return;
  }
  if (!targetExisted) out.moveError = error ? error : fs::Error::unknown();
}

// Runs on a worker: touches only the file, the paths and the result handed
// to it.
void flushAndMove(fs::WritableFile& file, const std::string& partPath,
                  const fs::FileIdentity& identity, const std::string& destination,
                  Flushed& out) {
  // The data must be on the disk before the file may carry the photo's name.
  if (!file.syncData()) {
    out.flushError = file.error();
    file.close();
    return;
  }
  file.close();  // a failing close changes nothing: the data is synced
  moveIfOurs(partPath, identity, destination, out);
}

// Back on the loop: the photo is announced, failed, or its name search goes
// on from the next candidate.
void onFlushed(const TransferPtr& t, const std::string& destination, const Flushed& r) {
  t->flushed = true;
  // The move ended: moved, the name is taken on the disk; not, it is free
  // for others again.
  releaseReservation(*t);
  if (r.flushError) {
    fail(t, t->received, reasonText("could not write", r.flushError));
    return;
  }
  if (r.replaced) {
    t->partPath.clear();  // not ours any more: never removed
    fail(t, t->received, "temporary file replaced");
    return;
  }
  if (r.moved) {
    learnPublishWay(*t, r.way);
    afterDirectoryFlush(*t, [t, destination] { published(t, destination); });
    return;
  }
  if (r.moveError) {
    if (!retryUnderWindowsNames(t, r.moveError, destination))
      fail(t, t->received, writeFailure(*t, r.moveError));
    return;
  }
  t->foundTaken.insert(destination);
  if (++t->races > kMaxPublishRaces) {
    fail(t, t->received, "could not write: no free name");
    return;
  }
  yieldThen(*t, [t] { searchDestination(t); });
}

void onShortFrame(const std::function<void()>& next, std::optional<Bytes> bytes) {
  if (!bytes) return;
  next();
}

void onNameLength(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
                  std::function<void()> next, std::optional<Bytes> bytes) {
  if (!bytes) return;
  const int64_t nameLength =
      decodeFileNameLength(std::span<const uint8_t, kFileNameLengthSize>(bytes->data(), kFileNameLengthSize));
  if (nameLength == 0) {
    onName(ingest, std::move(conn), std::move(state), length, std::move(next), Bytes{});
    return;
  }
  ConnPtr c = conn;
  recvExactly(std::move(c), nameLength,
              [&ingest, conn = std::move(conn), state = std::move(state), length,
               next = std::move(next)](std::optional<Bytes> name) mutable {
                onName(ingest, std::move(conn), std::move(state), length, std::move(next),
                       std::move(name));
              });
}

void onName(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
            std::function<void()> next, std::optional<Bytes> bytes) {
  if (!bytes) return;
  std::string name(bytes->begin(), bytes->end());
  if (!isValidName(name)) return;  // nothing more is read from this connection
  const int64_t contentLength =
      length - kNameLengthSize - static_cast<int64_t>(bytes->size());
  if (contentLength <= 0) {
    next();
    return;
  }

  auto t = std::make_shared<Transfer>();
  t->ingest = &ingest;
  t->conn = std::move(conn);
  t->state = std::move(state);
  t->next = std::move(next);
  t->name = std::move(name);
  t->dir = t->state->dir;
  t->foldedDir = text::foldedName(t->dir);
  t->contentLength = contentLength;
  if (t->state->receipts) t->digest = std::make_shared<ContentDigest>(ingest.digestPool);
  replan(*t);
  enqueue(*t);
  if (volumeOf(*t).known) {
    searchPartFile(t, 0);
    return;
  }
  findFactsThenCreate(t);
}

void onContentReceived(const TransferPtr& t, bool ok, int64_t received,
                       const fs::Error& writeError) {
  t->received = received;
  if (!ok) {
    t->file->close();
    if (writeError) {
      fail(t, received, reasonText("could not write", writeError));
    } else {
      fail(t, received, "connection dropped", /*dropped=*/true);
    }
    return;
  }
  // The flush is chosen now, from the volume's figures as they stand.
  replan(*t);
  if (t->plan.judged) volumeOf(*t).flushJudge.planned(t->plan.flush != FlushWay::grouped);
  t->publishName = diskName(*t);
  t->candidates = DestinationCandidates(t->publishName, t->plan.names);
  if (t->plan.flush == FlushWay::none) {
    // Held in memory, the file is as durable as it gets once written: no
    // flush, so the search tries each free name with the move itself, on
    // the loop, and the reader goes on once the photo is announced.
    t->file->close();
    t->file.reset();
    t->flushed = true;
  }
  searchDestination(t);
}

// How long the photo has waited for its flush, in milliseconds.
double msSinceFlushBegan(const Transfer& t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                   t.flushBegan)
      .count();
}

// The worker alone holds the file until its result is back. The usual case,
// the destination chosen before the flush still being free, ends there with
// the photo moved; otherwise the search goes on on the loop, which knows the
// names in use. The reader goes on meanwhile.
void flushAndPublish(const TransferPtr& t, const std::string& destination) {
  t->flushBegan = std::chrono::steady_clock::now();
  if (DirectoryFlushes* grouped = groupedFlushes(*t)) {
    // The content goes to the disk with every other photo's in one flush;
    // the move follows on a worker.
    t->file->close();
    t->file.reset();
    grouped->flushAfter(t->dir, [t, destination](int error) {
      if (!error) volumeOf(*t).flushJudge.groupedFlushTook(msSinceFlushBegan(*t));
      auto result = std::make_shared<Flushed>();
      result->way = t->plan.publish;
      if (error) {
        result->flushError = fs::Error(error);
        onFlushed(t, destination, *result);
        return;
      }
      offLoop(
          *t,
          [part = t->partPath, identity = t->partIdentity, destination, result] {
            moveIfOurs(part, identity, destination, *result);
            return 0;
          },
          [t, destination, result](int) { onFlushed(t, destination, *result); });
    });
    releaseReader(t);
    return;
  }
  auto result = std::make_shared<Flushed>();
  result->way = t->plan.publish;
  offLoop(
      *t,
      [file = std::move(t->file), part = t->partPath, identity = t->partIdentity, destination,
       result] {
        flushAndMove(*file, part, identity, destination, *result);
        return 0;
      },
      [t, destination, result](int) {
        if (t->plan.judged && !result->flushError)
          volumeOf(*t).flushJudge.ownFlushTook(msSinceFlushBegan(*t));
        onFlushed(t, destination, *result);
      });
  releaseReader(t);
}

}  // namespace

void discardPhotosInFlight(Ingest& ingest) {
  for (const auto& [key, part] : ingest.partFilesInUse)
    if (!part.path.empty()) fs::removeIfSameFile(part.path, part.identity);
}

void afterPendingPhotos(Ingest& ingest, const Connection& conn, std::function<void()> then) {
  auto it = ingest.photosPending.find(&conn);
  if (it == ingest.photosPending.end()) {
    then();
    return;
  }
  it->second->afterAll.push_back(std::move(then));
}

void receiveFile(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length,
                 std::function<void()> next) {
  const int64_t declared = length;
  ConnPtr c = conn;
  if (declared < kNameLengthSize) {
    // No room for a name length: the payload (none or one byte) is skipped.
    recvExactly(std::move(c), declared,
                [next = std::move(next)](std::optional<Bytes> bytes) {
                  onShortFrame(next, std::move(bytes));
                });
    return;
  }
  recvExactly(std::move(c), kNameLengthSize,
              [&ingest, conn = std::move(conn), state = std::move(state), declared,
               next = std::move(next)](std::optional<Bytes> bytes) mutable {
                onNameLength(ingest, std::move(conn), std::move(state), declared, std::move(next),
                             std::move(bytes));
              });
}

}  // namespace qm
