// File-system services that the rest of the receiver relies on to never lose,
// tear or overwrite a file: atomic whole-file replacement, a move that never
// replaces its target, exclusive creation that never follows a symbolic
// link, and the syncs that make a published file survive a power cut.
//
// Every function reports failure through its result and never throws. Paths
// are plain file-system paths; nothing here interprets them beyond what the
// system calls do.

#ifndef QM_PLATFORM_FS_H_
#define QM_PLATFORM_FS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::fs {

// What tells one file apart from every other on the machine (its device and
// inode on POSIX), so that a caller can tell whether the entry at a path is
// still the file it created or something put there since.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Why a file operation failed, as the system reported it. Callers ask what
// kind of failure it was and for its text; the system's own error number
// stays inside the file layer, which alone makes these from it.
class Error {
 public:
  Error() = default;  // no failure
  explicit Error(int systemCode) : code_(systemCode) {}

  // A failure for which the system gave no reason of its own.
  static Error unknown();
  // A name too long for the file system.
  static Error nameTooLong();

  explicit operator bool() const { return code_ != 0; }
  // Something is already at the path.
  bool pathTaken() const;
  // A folder on the way to the path does not exist.
  bool folderMissing() const;
  // The volume refuses the name itself (an invalid argument, an illegal
  // byte sequence).
  bool refusesName() const;
  // A failure some volumes give for a name they refuse, besides
  // refusesName(): exFAT through FUSE says "No such file or directory" or
  // "Operation not permitted" for a character it forbids.
  bool mayBeRefusedName() const;

  // The volume refuses the call itself (not the path, the space or the
  // permissions of one file): e.g. a write to a file opened for appending
  // on a FAT volume served through FUSE.
  bool refusedByVolume() const;
  // The system's words for it, e.g. "No space left on device".
  std::string text() const;

 private:
  int code_ = 0;
};

// Replaces the file at `path` with exactly `bytes`, so that a reader always
// finds either the previous content or the new content, whole. The bytes go
// into a uniquely named temporary file in the same directory, created
// exclusively without following links, and are then renamed over `path`. On
// any failure the temporary file is removed and `path` is left as it was.
// `durable` adds an fdatasync of the data before the rename.
bool atomicReplace(const std::string& path, std::string_view bytes,
                   bool durable = false);

// Moves `from` to `to` only if nothing exists at `to` (not even a dangling
// symbolic link). Returns false with `to` untouched when it exists or the
// move fails; `*targetExisted` then says which, and `*error` why it failed.
bool renameNoReplace(const std::string& from, const std::string& to,
                     bool* targetExisted = nullptr, Error* error = nullptr);

// The ways of putting a finished file under its final name without ever
// replacing an entry there, best first. Volumes differ in which they allow:
// FUSE servers refuse the one-step exclusive rename, and some (exFAT, FAT,
// SMB shares) have no hard links either.
//   - exclusiveRename: one system call that fails when the name exists;
//   - hardLink: a link under the final name (fails when it exists), then the
//     temporary name dropped;
//   - placeholder: an empty file created exclusively under the final name,
//     which the receiver then owns, and the finished file renamed over it
//     once the entry there is checked to be still that placeholder. A reader
//     may find the name empty between the two steps, which follow each other
//     at once; only a program that replaces the placeholder in the instant
//     between the check and the rename could lose its file to the rename.
enum class PublishWay { exclusiveRename, hardLink, placeholder };

// Moves `from` to `to` only if nothing exists at `to`, trying `*way` first
// and, when the volume refuses that way (not the name: a refusal of the name
// or a taken name ends the attempt), the ways after it. On success `*way`
// is the way that worked, for the caller to start the volume's next file
// with; on failure it is unchanged, `*targetExisted` says whether something
// was at `to` and `*error` why it failed. `to` is never replaced; on failure
// `from` stays where it was.
bool publishNoReplace(const std::string& from, const std::string& to, PublishWay* way,
                      bool* targetExisted = nullptr, Error* error = nullptr);

// The two steps of the placeholder way, apart so that tests can change the
// folder between them. createPlaceholder makes an empty file at `to`
// exclusively (never through a link) and returns its identity, or nothing
// (`*error` says why: pathTaken() when something is there).
// renameOverPlaceholder renames `from` over `to` only while the entry at `to`
// is the placeholder `placeholder`; anything else there is left alone (the
// call fails, with `*targetExisted` set).
std::optional<FileIdentity> createPlaceholder(const std::string& to, Error* error = nullptr);
bool renameOverPlaceholder(const std::string& from, const std::string& to,
                           const FileIdentity& placeholder, bool* targetExisted = nullptr,
                           Error* error = nullptr);

// What the receiver needs to know of the volume that holds a folder, found
// from the system's description of its file system (Linux: statfs and the
// mount table; macOS: statfs and the volume's capabilities).
struct VolumeFacts {
  // Held only in memory (tmpfs, ramfs): flushes have nothing to do.
  bool inMemory = false;
  // A local kernel file system whose flush of the whole file system writes
  // everything to the drive (ext4, xfs, btrfs, f2fs). False for FUSE,
  // network and unknown file systems, where such a flush may return without
  // reaching the drive.
  bool wholeFlushReachesDrive = false;
  // Keeps names by Windows rules (FAT, exFAT, NTFS, SMB), as far as the
  // system tells; a volume that refuses a name shows it also at the call.
  bool windowsNames = false;
  // The publish way to try first there.
  PublishWay firstPublishWay = PublishWay::exclusiveRename;
  // Names that differ only in case or Unicode normalisation may name one
  // file there. True unless the system says otherwise: a local Linux file
  // system (ext4, xfs, btrfs, f2fs, tmpfs) folds names only in a folder
  // marked case-insensitive, while FUSE, network and unknown volumes, and
  // the volumes of macOS and Windows, are taken to fold.
  bool foldsNames = true;
};

// How many bytes of file data the whole machine holds written but not yet
// on the drive (Linux: Dirty and Writeback of /proc/meminfo), or nothing
// where the system does not say. A flush of a whole file system waits for
// all of it that lies on that file system.
std::optional<uint64_t> unwrittenBytesOnMachine();

// The facts of the volume that holds the folder `dir`, or nothing when it
// cannot be asked (no such folder). While sync faults are injected
// (setSyncFaultsForTesting) no volume counts as held in memory, as with
// WritableFile::isOnMemoryVolume().
std::optional<VolumeFacts> volumeFactsOf(const std::string& dir);

// Appends `bytes` to the end of the file at `path` (created when missing,
// never through a symbolic link), all or nothing: when the write stops
// part-way (a full disk), the file is cut back to its former length, so a
// record-per-line file never holds a torn record for the next one to run
// into. Only a regular file with a single link is appended to: a hard link
// planted at `path` would carry the bytes into a file elsewhere. Returns
// false when nothing was appended.
bool appendWhole(const std::string& path, std::string_view bytes);

// True when the file system reports an entry at `path`, following symbolic
// links (a link whose target is missing counts as absent).
bool pathExists(const std::string& path);

// Creates the directory and any missing parents; an existing directory is
// success. On failure `*error` (when given) says why.
bool createDirectories(const std::string& path, std::string* error = nullptr);

// Removes the file at `path` (not a directory). Missing is success.
bool removeFile(const std::string& path);

// The whole content of the file at `path`, or nothing when it cannot be
// opened or read, or is not a regular file with a single link (a symbolic
// link at `path` is never followed, a hard link to a file elsewhere never
// read).
std::optional<std::string> readFile(const std::string& path);

// Why the entry at `path`, looked at without following a symbolic link, is
// not a regular file with a single link ("is a symbolic link", "is not a
// regular file", "has 2 links"); empty when it is one or when nothing is
// there.
std::string notSoleRegularFile(const std::string& path);

// The size in bytes of the file at `path`, following symbolic links, or
// nothing when its attributes cannot be read.
std::optional<uint64_t> fileSize(const std::string& path);

// The last modification time of `path`, following symbolic links, or nothing
// when its attributes cannot be read.
std::optional<std::chrono::system_clock::time_point> modificationTime(
    const std::string& path);

// fsyncs the directory itself, so that a rename inside it is durable.
bool syncDirectory(const std::string& dir);

// Flushes the whole file system that holds `dir` (its data and metadata,
// renames included) where the system can (Linux: syncfs); returns 0 or the
// system's error code. kCanSyncFileSystem says whether it can: elsewhere
// it does nothing and returns ENOSYS.
extern const bool kCanSyncFileSystem;
int syncFileSystem(const std::string& dir);


// Test seam: from now on every WritableFile::syncData(), syncDirectory() and
// syncFileSystem()
// first sleeps `delay`, and syncData() fails with errno `error` when it is
// not 0 (without flushing). Safe to call while other threads flush.
void setSyncFaultsForTesting(std::chrono::milliseconds delay, int error = 0);
// The flushes that went through the delay above since the faults were last
// set: how many, and the most at one time (how many ran side by side).
struct DelayedSyncs {
  int all = 0;
  int peak = 0;
};
DelayedSyncs delayedSyncsForTesting();

// Test seam (POSIX builds): makes the system's one-step no-replace rename
// and its full flush report "unsupported", so that renameNoReplace() takes
// its portable way (a hard link, then dropping the source name) and
// syncData() a plain fsync, as on volumes that refuse the system's call.
void usePortableFallbacksForTesting(bool linkForRename, bool fsyncForFlush);

// Test seam for a full disk: while a limit is set, a WritableFile::writeAll()
// or appendWhole() that would take its file past `limit` bytes writes up to
// the limit and then fails as the system does when the disk is full ("No
// space left on device"). No limit: writes go on as usual. Safe to call while
// other threads write.
void setFileSizeLimitForTesting(std::optional<uint64_t> limit);

// The directory part of `path` ("." when it has none).
std::string parentDirectory(const std::string& path);

// The last component of `path` (all of it when there is no slash).
std::string lastComponent(const std::string& path);

// The longest name of one directory entry the file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// Joins a directory with one path component.
std::string join(const std::string& dir, std::string_view component);

// `path` made absolute against the current working directory, without a
// trailing slash; nothing else is changed ("." and ".." stay as they are).
std::string absolutePath(const std::string& path);


// The identity of the entry at `path` itself (a symbolic link there is not
// followed), or nothing when there is none.
std::optional<FileIdentity> identityAt(const std::string& path);

// Removes the entry at `path` only when it is the file `identity` names: a
// file that took its place since is left alone. Returns true when it was
// removed (or nothing is there any more).
bool removeIfSameFile(const std::string& path, const FileIdentity& identity);

// A file opened for writing, owned by this object and closed when it goes
// away. Not copyable.
class WritableFile {
 public:
  WritableFile() = default;
  ~WritableFile();
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Creates a new file at `path` only if nothing is there (exclusive,
  // no-follow): an existing file or link is never replaced, truncated or
  // written through. Returns an unopened object when the path is taken
  // (error().pathTaken()) or on another failure (error() says why).
  static WritableFile createExclusive(const std::string& path);

  // Opens `path` for appending, creating it if missing; never follows a
  // symbolic link at the last component.
  static WritableFile openAppend(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }

  // Why the last operation that failed on this file (its creation
  // included) failed; no error when none has.
  Error error() const { return error_; }

  // The identity of the open file, or nothing when it is closed.
  std::optional<FileIdentity> identity() const;

  // Writes all `n` bytes at the current position, retrying short writes.
  bool writeAll(const void* data, size_t n);

  // Flushes the file's data to the device.
  bool syncData();

  // True when the file is on a file system held only in memory (tmpfs,
  // ramfs): there is no device, so its flushes and those of its directory
  // have nothing to do. False when unknown, when closed, and while sync
  // faults are injected.
  bool isOnMemoryVolume() const;

  // Closes the file; later calls are no-ops. Returns false if close failed.
  bool close();

  // createExclusive, with the file also open for reading (readAt).
  static WritableFile createExclusiveReadable(const std::string& path);
  // A new file without a name in the folder `dir`, open for reading and
  // writing, that nobody else can see, open or remove until linkAs() names
  // it; an unopened object where the system or the volume has no such files.
  static WritableFile createUnnamedIn(const std::string& dir);
  // True when the file is on a file system that puts a file's data on the
  // drive before a rename of it over an existing file takes effect (see
  // FileReplacement::commitByRename); false when unknown and while sync
  // faults are injected.
  bool renameOverOrdersData() const;
  // Gives a file made by createUnnamedIn() the new name `path` (never
  // replacing an entry there: pathTaken()); no error when done. Once named,
  // a file whose name is removed again cannot be named anew.
  Error linkAs(const std::string& path);
  // Reads up to `n` bytes at `offset` of a file opened readable: how many
  // were read (0 at the end), or nothing on failure. Only once writing is
  // done: on some systems it moves the position the next write would use.
  std::optional<size_t> readAt(uint64_t offset, void* data, size_t n);

 private:
  friend bool appendWhole(const std::string& path, std::string_view bytes);
  friend bool appendWhole(const std::string& path, std::string_view bytes, bool durable,
                          bool* created, Error* error);
  explicit WritableFile(int fd) : fd_(fd) {}
  explicit WritableFile(Error error) : error_(error) {}
  bool failed();  // records the system's error; always false
  int fd_ = -1;
  Error error_;
};

// A new version of the file at `target`, written piece by piece into a
// uniquely named temporary file beside it (created exclusively without
// following links) and put in place by one rename, so that a reader always
// finds the previous content or the new one, whole, and memory never holds
// more than the piece being written. Until commit() succeeds, `target` is
// untouched; an uncommitted replacement removes its temporary file when it
// goes away. Movable, not copyable.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the temporary file for `target`; an unopened object on failure.
  // Where the volume has them, it is a file without a name until commit()
  // (WritableFile::createUnnamedIn): nobody sees it, a cleaner cannot
  // remove it, and a process killed meanwhile leaves nothing behind.
  // Elsewhere it is named; it is open for reading too, so that its content
  // can be recovered when someone removes that name before commit().
  static FileReplacement begin(const std::string& target);
  // begin(), always with a named temporary file (as on volumes without
  // unnamed files).
  static FileReplacement beginNamed(const std::string& target);
  // The file this replaces.
  const std::string& target() const { return target_; }

  bool isOpen() const { return file_ != nullptr && file_->isOpen(); }
  // The temporary file to write the new content into (shared, so that a
  // receive chain can hold it); null when not open.
  const std::shared_ptr<WritableFile>& file() const { return file_; }
  // Closes the temporary file (after an fdatasync when `durable`) and
  // renames it over the target. On failure the temporary file is removed
  // and the target is left as it was.
  bool commit(bool durable = false);
  // commit() without a flush, by a plain rename over the target (never a
  // swap of names), which on a file system that orders data before such a
  // rename (WritableFile::renameOverOrdersData) leaves the target with the
  // previous or the new content after a power cut.
  bool commitByRename();
  // Removes the temporary file; the target stays as it was.
  void abandon();
  // The temporary file's path; empty when not open, and while the file has
  // no name (see begin()).
  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string target_;
  std::string temporary_;
  std::shared_ptr<WritableFile> file_;
  bool unnamed_ = false;  // file_ has no name yet
  // Names the unnamed file and moves it over the target.
  bool nameAndMove(bool durable, bool notWrittenNow);
  // Puts the unnamed file's content into a new unnamed file, flushed, in
  // its place (one once named cannot be named again).
  bool renameAfresh();
  // commit(), with replaceByMove's `notWrittenNow` given.
  bool commitMoving(bool durable, bool notWrittenNow);
};

// ---- Side files: what makes them survive a power cut ----

// appendWhole, saying more: with `durable`, the appended bytes are flushed
// to the drive before it returns (on a memory volume there is nothing to
// flush); `*created` (when given) says this call created the file, whose
// entry then still needs its folder flushed; `*error` (when given) says why
// nothing was appended.
bool appendWhole(const std::string& path, std::string_view bytes, bool durable, bool* created,
                 Error* error);

}  // namespace qm::fs

#endif  // QM_PLATFORM_FS_H_
