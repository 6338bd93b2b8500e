// Side files that survive a power cut; see side_file_steps.h.

#include "platform/side_file_steps.h"

#include <cerrno>

namespace qm::fs {
namespace {

// The system's words for the failure the last call reported.
std::string lastFailure() { return Error(errno != 0 ? errno : EIO).text(); }

// Why the file at `path` took no record: what is wrong with the entry when
// it is not a sole regular file (a planted link says so), else `error`.
std::string reasonFor(const std::string& path, const Error& error) {
  std::string entry = notSoleRegularFile(path);
  return entry.empty() ? error.text() : entry;
}

// A few tries: each copy's temporary file can be removed in turn.
constexpr int kCopies = 3;

bool putInPlaceOrCopy(SideFileSteps& steps, FileReplacement& replacement, int copiesLeft);

// The replacement's temporary file is no longer at its name: its content,
// read from the open file, goes into a new replacement of the same target.
bool replaceByCopy(SideFileSteps& steps, FileReplacement& lost, int copiesLeft) {
  FileReplacement copy = steps.begin(lost.target());
  if (!copy.isOpen()) return false;
  std::string chunk(256 * 1024, '\0');
  for (uint64_t offset = 0;;) {
    std::optional<size_t> got = lost.file()->readAt(offset, chunk.data(), chunk.size());
    if (!got) return false;
    if (*got == 0) break;
    if (!steps.write(*copy.file(), std::string_view(chunk.data(), *got))) return false;
    offset += *got;
  }
  lost.abandon();
  return putInPlaceOrCopy(steps, copy, copiesLeft - 1);
}

}  // namespace

FileReplacement SideFileSteps::begin(const std::string& target) {
  return FileReplacement::begin(target);
}

bool SideFileSteps::write(WritableFile& file, std::string_view bytes) {
  return file.writeAll(bytes.data(), bytes.size());
}

ReplaceWay replaceWayFor(const ReplaceFacts& facts) {
  if (facts.inMemory) return {.flush = false, .plainRename = false};
  if (facts.renameOrdersData && facts.targetExists) return {.flush = false, .plainRename = true};
  return {.flush = true, .plainRename = false};
}

ReplaceFacts SideFileSteps::volumeOf(const FileReplacement& replacement) {
  const WritableFile& file = *replacement.file();
  ReplaceFacts facts;
  facts.inMemory = file.isOnMemoryVolume();
  facts.renameOrdersData = !facts.inMemory && file.renameOverOrdersData();
  facts.targetExists = identityAt(replacement.target()).has_value() &&
                       notSoleRegularFile(replacement.target()).empty();
  return facts;
}

bool SideFileSteps::flush(WritableFile& file) { return file.syncData(); }

bool SideFileSteps::putInPlace(FileReplacement& replacement, bool plainRename) {
  return plainRename ? replacement.commitByRename() : replacement.commit();
}

bool SideFileSteps::flushFolder(const std::string& dir) { return syncDirectory(dir); }

bool SideFileSteps::append(const std::string& path, std::string_view bytes, bool* created,
                           Error* error) {
  return appendWhole(path, bytes, /*durable=*/true, created, error);
}

std::optional<std::string> SideFileSteps::read(const std::string& path) { return readFile(path); }

SideFileSteps& systemSideFileSteps() {
  static SideFileSteps steps;
  return steps;
}

namespace {

bool putInPlaceOrCopy(SideFileSteps& steps, FileReplacement& replacement, int copiesLeft) {
  if (!replacement.isOpen()) return false;
  WritableFile& file = *replacement.file();
  // Renamed before its content is on the drive (or ordered before the
  // rename by the file system), the name could come back from a power cut
  // on an empty or partly written file.
  const ReplaceWay way = replaceWayFor(steps.volumeOf(replacement));
  if (way.flush && !steps.flush(file)) {
    replacement.abandon();
    return false;
  }
  // A named temporary file may have been removed by someone meanwhile (an
  // unnamed one cannot be); looked at after the flush, which takes longest.
  const std::string& name = replacement.temporaryPath();
  if (!name.empty() && identityAt(name) != file.identity()) {
    if (copiesLeft > 0 && file.identity()) return replaceByCopy(steps, replacement, copiesLeft);
    replacement.abandon();
    return false;
  }
  return steps.putInPlace(replacement, way.plainRename);
}

}  // namespace

bool replaceDurably(SideFileSteps& steps, FileReplacement& replacement) {
  return putInPlaceOrCopy(steps, replacement, kCopies);
}

bool replaceDurably(SideFileSteps& steps, const std::string& target, std::string_view bytes) {
  FileReplacement replacement = steps.begin(target);
  if (!replacement.isOpen()) return false;
  if (!steps.write(*replacement.file(), bytes)) return false;  // the temporary goes with it
  return replaceDurably(steps, replacement);
}

AppendOutcome appendDurably(SideFileSteps& steps, const std::string& path,
                            std::string_view bytes) {
  AppendOutcome out;
  bool created = false;
  Error error;
  if (steps.append(path, bytes, &created, &error)) {
    // A file made by this append is found after a power cut only once its
    // folder holds its entry on the drive.
    if (created && !steps.flushFolder(parentDirectory(path))) {
      out.problem = "could not flush its folder: " + lastFailure();
      return out;
    }
    out.stored = true;
    return out;
  }
  if (!error.refusedByVolume() || !notSoleRegularFile(path).empty()) {
    out.problem = reasonFor(path, error);
    return out;
  }
  // The volume takes no appends (a FAT volume served through FUSE): the
  // file is rewritten whole through a replacement, so a reader still finds
  // every earlier record, then the new one.
  out.rewritten = true;
  std::optional<std::string> content = steps.read(path);
  if (!content && pathExists(path)) {
    out.problem = "appends refused (" + error.text() + ") and the file cannot be read: " +
                  lastFailure();
    return out;
  }
  std::string whole = content.value_or(std::string());
  whole.append(bytes);
  FileReplacement replacement = steps.begin(path);
  if (!replacement.isOpen() || !steps.write(*replacement.file(), whole) ||
      !replaceDurably(steps, replacement) || !steps.flushFolder(parentDirectory(path))) {
    out.problem = "appends refused (" + error.text() + ") and rewriting failed: " + lastFailure();
    return out;
  }
  out.stored = true;
  return out;
}

}  // namespace qm::fs
