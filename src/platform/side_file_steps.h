// How the side files (small files replaced whole, and a record-per-line
// file appended to) survive a power cut: a replaced file holds its previous
// content or its new content, whole, never an empty or torn one, because the
// new content is on the drive before its name is moved onto it; an appended
// record is on the drive (and a file it created is in its folder) before the
// call returns. Where a volume refuses appends, the record is added by
// rewriting the file through such a replacement.
//
// The single file steps these are built from are one object, SideFileSteps,
// so that tests can wrap it (slow, failing or recording steps). Every step
// may wait on the volume: callers run them on workers, never on an event
// loop, except where the whole object runs without workers (tests, tools).

#ifndef QM_PLATFORM_SIDE_FILE_STEPS_H_
#define QM_PLATFORM_SIDE_FILE_STEPS_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qm::fs {

// The facts of a replacement's volume that decide how it survives a power
// cut.
struct ReplaceFacts {
  bool inMemory = false;          // no drive at all (tmpfs)
  bool renameOrdersData = false;  // WritableFile::renameOverOrdersData
  bool targetExists = false;      // a regular file is at the target now
};

// How a replacement is put in place so that its target holds the previous
// or the new content after a power cut, never an empty or torn file.
struct ReplaceWay {
  bool flush = true;         // the new content's data flushed first
  bool plainRename = false;  // moved by a plain rename (commitByRename)
  bool operator==(const ReplaceWay&) const = default;
};

// A memory volume needs no flush; a rename over an existing file on a
// volume that writes the data before such a rename takes effect needs none
// either, but must be a plain rename; everything else is flushed first.
ReplaceWay replaceWayFor(const ReplaceFacts& facts);

class SideFileSteps {
 public:
  virtual ~SideFileSteps() = default;

  // A new temporary file beside `target` (FileReplacement::begin).
  virtual FileReplacement begin(const std::string& target);
  // Writes all of `bytes` at the file's current position.
  virtual bool write(WritableFile& file, std::string_view bytes);
  // The facts of the replacement's volume (for replaceWayFor).
  virtual ReplaceFacts volumeOf(const FileReplacement& replacement);
  // Flushes the file's data to the drive.
  virtual bool flush(WritableFile& file);
  // Closes the replacement's file and renames it over its target, with a
  // plain rename when `plainRename` (commitByRename), else as commit() does
  // (no flush of its own either way; see replaceDurably).
  virtual bool putInPlace(FileReplacement& replacement, bool plainRename);
  // Flushes the folder, so that the entries made in it are on the drive.
  virtual bool flushFolder(const std::string& dir);
  // appendWhole(path, bytes, durable = true, created, error).
  virtual bool append(const std::string& path, std::string_view bytes, bool* created,
                      Error* error);
  // The content of the sole regular file at `path` (readFile).
  virtual std::optional<std::string> read(const std::string& path);
};

// The system's steps, as fs.h has them.
SideFileSteps& systemSideFileSteps();

// Puts a replacement whose content is written in place so that a power cut
// at any moment leaves the target's previous content or the new one, the
// way replaceWayFor() gives for its volume. When someone has removed
// (or replaced) the temporary file meanwhile, its content is copied from the
// open file into a new one, which then takes its place: no version is lost
// to a cleaner that deletes temporary files. On failure the temporary file
// is removed and the target left as it was.
bool replaceDurably(SideFileSteps& steps, FileReplacement& replacement);

// The same for a replacement made here holding exactly `bytes`.
bool replaceDurably(SideFileSteps& steps, const std::string& target, std::string_view bytes);

struct AppendOutcome {
  bool stored = false;     // the bytes are in the file and on the drive
  bool rewritten = false;  // the volume refused the append: the file was rewritten whole
  std::string problem;     // why they were not stored; empty when they were
};

// Appends `bytes` whole to the file at `path` (appendWhole's rules: created
// when missing, only a regular file with a single link, never through a
// symbolic link) and has them on the drive before returning, the entry of a
// file this call created included. Where the volume refuses the append, the
// file's content plus `bytes` replaces it (replaceDurably, then the folder
// flushed). A failure says why in `problem`, in one line.
AppendOutcome appendDurably(SideFileSteps& steps, const std::string& path,
                            std::string_view bytes);

}  // namespace qm::fs

#endif  // QM_PLATFORM_SIDE_FILE_STEPS_H_
