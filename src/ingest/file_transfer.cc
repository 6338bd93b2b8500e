// Receiving one photo file message; see file_transfer.h.
//
// Payload: a 2-byte little-endian name length N, N bytes of UTF-8 name, then
// the content, whose length follows from the frame's declared length alone.
// The steps below run in receive completions on the main loop, one receive
// outstanding at a time; the Transfer record travels from step to step in the
// completions and is the only place the transfer's values live.
//
// What a reader of the output folder can rely on:
//   - a file under a photo's name is complete and on disk: its data is
//     fdatasync'ed before it is published and the directory is synced after;
//   - publishing never replaces anything (no-replace rename; a name taken in
//     the meantime leads to a new choice);
//   - content is written only into a ".part" file created afresh inside the
//     connection's directory, never through a symbolic link planted there;
//   - an incomplete or unwritable transfer leaves no file behind.

#include "ingest/file_transfer.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>

#include "ingest/destination.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "protocol/message_reader.h"
#include "protocol/recv.h"
#include "receiver/log.h"
#include "receiver/state.h"

namespace qm {
namespace {

constexpr int64_t kNameLengthSize = 2;
constexpr const char* kPartSuffix = ".part";
// The system's limit on the length of one file name, in bytes.
constexpr size_t kNameMax = 255;

// How many other temporary names a transfer tries when its first one is in
// use or taken, and how many times a publish chooses again after finding its
// chosen name taken. Both only matter when other writers crowd the folder.
constexpr int kMaxAlternateParts = 1000;
constexpr int kMaxPublishAttempts = 100;

struct Transfer {
  ConnPtr conn;
  std::shared_ptr<ConnState> state;
  std::string name;      // as received
  std::string dir;       // the connection's directory when the transfer began
  std::string partPath;  // claimed in partFilesInUse until the transfer ends
  std::shared_ptr<fs::WritableFile> file;
  int64_t contentLength = 0;
};

void onNameLength(ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
                  std::optional<Bytes> bytes);
void onName(ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
            std::optional<Bytes> bytes);
void onContentReceived(const std::shared_ptr<Transfer>& t, bool ok, int64_t received);

// A name is used as one file name as it stands, so it must be well-formed
// UTF-8 and hold neither a slash (another directory) nor a NUL (the system
// call would see a shorter name).
bool isValidName(const std::string& name) {
  return text::isValidUtf8(name) && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The largest index at or before `at` where a UTF-8 character of `s` begins
// (`at` < s.size()), so that a cut there never splits a character.
size_t characterStart(const std::string& s, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The temporary file's name: `name` + `tag` + ".part". A name so long that
// this would pass the system's limit on one name (255 bytes) is cut short at
// a character boundary first: the photo's own name may still fit where its
// temporary name would not, and the transfer must not fail for that.
std::string partComponent(const std::string& name, const std::string& tag) {
  size_t room = kNameMax - tag.size() - std::char_traits<char>::length(kPartSuffix);
  size_t keep = name.size() > room ? characterStart(name, room) : name.size();
  return name.substr(0, keep) + tag + kPartSuffix;
}

// Creates the temporary file of a transfer of `name` into `dir`. The first
// choice is name + ".part", replacing whatever a former run left there; when
// another running transfer holds that path, the transfer gets a name of its
// own (name + ".<k>.part"), created only where nothing exists. Either way
// the file is created exclusively without following links.
bool createPartFile(Transfer& t) {
  std::unordered_set<std::string>& inUse = state().partFilesInUse;
  std::string first = fs::join(t.dir, partComponent(t.name, ""));
  if (inUse.count(first) == 0) {
    fs::WritableFile file = fs::WritableFile::createReplacing(first);
    if (!file.isOpen()) return false;
    t.partPath = first;
    t.file = std::make_shared<fs::WritableFile>(std::move(file));
    inUse.insert(first);
    return true;
  }
  for (int k = 1; k <= kMaxAlternateParts; ++k) {
    std::string path = fs::join(t.dir, partComponent(t.name, "." + std::to_string(k)));
    if (inUse.count(path) > 0) continue;
    fs::WritableFile file = fs::WritableFile::createExclusive(path);
    if (!file.isOpen()) {
      if (errno == EEXIST) continue;
      return false;
    }
    t.partPath = path;
    t.file = std::make_shared<fs::WritableFile>(std::move(file));
    inUse.insert(path);
    return true;
  }
  return false;
}

// The side files of the output folder belong to the receiver and the
// plug-in, and count as taken even before they exist: a photo stored under
// one of their names would be read as commands and deleted by the relay,
// replaced by the next live frame or state document, or have decisions
// appended to it.
std::unordered_set<std::string> sideFilesOf(const std::string& dir, const std::string& name) {
  // Every side file's name begins so, and no counter name of another name can
  // equal one: only such a name needs the check (the path test costs).
  if (!name.starts_with(".quillmarsh-")) return {};
  const ProcessState& s = state();
  if (fs::absolutePath(dir) != s.folderPath) return {};
  return {fs::join(dir, kStatusFileName), fs::join(dir, kCullFileName),
          fs::join(dir, kLiveFrameFileName), fs::join(dir, kRemoteStateFileName),
          fs::join(dir, kCmdFileName)};
}

// `name` with `excess` more bytes cut from the end of its base name (before
// the last extension, at a character boundary), or from its end when the base
// is too short: a name the system refuses as too long is stored shortened,
// under the usual rename line, instead of staying a temporary file.
std::string shortened(const std::string& name, size_t excess) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  size_t cut = dot > excess ? dot - excess : 0;
  if (cut == 0) {
    cut = name.size() > excess ? name.size() - excess : 0;
    dot = name.size();
  }
  cut = characterStart(name, cut);
  return name.substr(0, cut) + name.substr(dot);
}

enum class Move { done, taken, failed };

// Moves the temporary file to `destination` unless something is there, and
// makes a done move durable.
Move moveTo(const Transfer& t, const std::string& destination) {
  bool targetExisted = false;
  if (fs::renameNoReplace(t.partPath, destination, &targetExisted)) {
    fs::syncDirectory(t.dir);
    return Move::done;
  }
  return targetExisted ? Move::taken : Move::failed;
}

// Moves the complete temporary file to a free name. Returns the final path,
// or nothing when no move succeeded; the temporary file then stays where it
// is.
std::optional<std::string> publish(const Transfer& t) {
  std::unordered_set<std::string> foundTaken = sideFilesOf(t.dir, t.name);
  std::string name = t.name;
  // The usual case first: the name as sent, tried by the no-replace move
  // itself. It chooses exactly as nonClobberingDestination would (the name
  // when nothing is there), without a separate existence query; anything in
  // the way makes the move fail, and the choice goes on from the counters.
  if (!name.empty() && name != "." && name != ".." && name.size() <= kNameMax) {
    std::string destination = fs::join(t.dir, name);
    if (foundTaken.count(destination) == 0) {
      Move move = moveTo(t, destination);
      if (move == Move::done) return destination;
      if (move == Move::failed) return std::nullopt;
      foundTaken.insert(destination);
    }
  }
  for (int attempt = 0; attempt < kMaxPublishAttempts; ++attempt) {
    std::string destination = nonClobberingDestination(t.dir, name, foundTaken);
    size_t length = fs::lastComponent(destination).size();
    if (length > kNameMax) {
      name = shortened(name, length - kNameMax);
      if (name.empty()) return std::nullopt;
      continue;
    }
    Move move = moveTo(t, destination);
    if (move == Move::done) return destination;
    if (move == Move::failed) return std::nullopt;
    foundTaken.insert(destination);
  }
  return std::nullopt;
}

void onShortFrame(ConnPtr conn, std::shared_ptr<ConnState> state,
                  std::optional<Bytes> bytes) {
  if (!bytes) return;
  readMessage(std::move(conn), std::move(state));
}

void onNameLength(ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
                  std::optional<Bytes> bytes) {
  if (!bytes) return;
  const int64_t nameLength = (*bytes)[0] | (*bytes)[1] << 8;
  if (nameLength == 0) {
    onName(std::move(conn), std::move(state), length, Bytes{});
    return;
  }
  ConnPtr c = conn;
  recvExactly(std::move(c), nameLength,
              [conn = std::move(conn), state = std::move(state),
               length](std::optional<Bytes> name) mutable {
                onName(std::move(conn), std::move(state), length, std::move(name));
              });
}

void onName(ConnPtr conn, std::shared_ptr<ConnState> state, int64_t length,
            std::optional<Bytes> bytes) {
  if (!bytes) return;
  std::string name(bytes->begin(), bytes->end());
  if (!isValidName(name)) return;  // nothing more is read from this connection
  const int64_t contentLength =
      length - kNameLengthSize - static_cast<int64_t>(bytes->size());
  if (contentLength <= 0) {
    readMessage(std::move(conn), std::move(state));
    return;
  }

  auto t = std::make_shared<Transfer>();
  t->conn = std::move(conn);
  t->state = std::move(state);
  t->name = std::move(name);
  t->dir = t->state->dir;
  t->contentLength = contentLength;
  if (!createPartFile(*t)) return;  // no line; nothing more is read

  log("MSG " + t->name + " \u2014 waiting " + std::to_string(contentLength) + " bytes");
  recvToFile(t->conn, contentLength, t->file, [t](bool ok, int64_t received) {
    onContentReceived(t, ok, received);
  });
}

void onContentReceived(const std::shared_ptr<Transfer>& t, bool ok, int64_t received) {
  // The data must be on the disk before the file may carry the photo's name.
  if (ok && !t->file->syncData()) ok = false;
  t->file->close();  // a failing close changes nothing: the data is synced

  if (!ok) {
    log("INCOMPLETE " + t->name + " \u2014 got " + std::to_string(received) + "/" +
        std::to_string(t->contentLength) + " (connection dropped)");
    fs::removeFile(t->partPath);
  } else if (std::optional<std::string> finalPath = publish(*t)) {
    state().lastSavedByName.record(t->name, *finalPath);
    std::string finalName = fs::lastComponent(*finalPath);
    if (finalName != t->name)
      log("RENAMED " + t->name + " \u2192 " + finalName + " (avoided overwrite)");
    log("RECEIVED " + finalName + " (" + std::to_string(received) + " bytes)");
  }
  state().partFilesInUse.erase(t->partPath);
  readMessage(t->conn, t->state);
}

}  // namespace

void receiveFile(ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length) {
  const int64_t declared = length;
  ConnPtr c = conn;
  if (declared < kNameLengthSize) {
    // No room for a name length: the payload (none or one byte) is skipped.
    recvExactly(std::move(c), declared,
                [conn = std::move(conn), state = std::move(state)](
                    std::optional<Bytes> bytes) mutable {
                  onShortFrame(std::move(conn), std::move(state), std::move(bytes));
                });
    return;
  }
  recvExactly(std::move(c), kNameLengthSize,
              [conn = std::move(conn), state = std::move(state),
               declared](std::optional<Bytes> bytes) mutable {
                onNameLength(std::move(conn), std::move(state), declared,
                             std::move(bytes));
              });
}

}  // namespace qm
