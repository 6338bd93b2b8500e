// The file transfer driven by a reader of file messages over scripted
// connections: what ends up in the folder, the lines logged, the record of
// saved files, and where reading goes on (or does not) after each message.

#include "ingest/file_transfer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/receipt.h"
#include "protocol/recv.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/worker_pool.h"
#include "testing/fake_connection.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeConnection;
using testing::toBytes;

Bytes header(uint8_t type, uint32_t length) {
  Bytes h = {kMagic0, kMagic1, kVersion, type};
  for (uint8_t b : leBytes(length)) h.push_back(b);
  return h;
}

Bytes fileFrame(const std::string& name, const Bytes& content) {
  Bytes payload = {static_cast<uint8_t>(name.size()), static_cast<uint8_t>(name.size() >> 8)};
  payload.insert(payload.end(), name.begin(), name.end());
  payload.insert(payload.end(), content.begin(), content.end());
  return encodeFrame(static_cast<uint8_t>(MessageType::file), payload);
}

Bytes fileFrame(const std::string& name, const std::string& content) {
  return fileFrame(name, toBytes(content));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

std::string readAll(const std::string& path) { return fs::readFile(path).value_or(""); }

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The start lines and, apart, every other line, each in their order: a
// connection's next photo may start while the one before is still being
// flushed, so only these two orders are fixed.
std::pair<std::vector<std::string>, std::vector<std::string>> byKind(
    const std::vector<std::string>& lines) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& l : lines) (l.rfind("MSG ", 0) == 0 ? out.first : out.second).push_back(l);
  return out;
}

// Reads file messages one after another, as the receiver's reader does; any
// other frame ends the reading.
void readFiles(Ingest& ingest, ConnPtr conn, std::shared_ptr<ConnState> state) {
  ConnPtr c = conn;
  recvExactly(std::move(c), kFrameHeaderSize, [&ingest, conn, state](std::optional<Bytes> bytes) {
    if (!bytes) return;
    std::optional<FrameHeader> h = decodeFrameHeader(*bytes);
    if (!h || h->type != static_cast<uint8_t>(MessageType::file)) return;
    receiveFile(ingest, conn, state, h->length,
                [&ingest, conn, state] { readFiles(ingest, conn, state); });
  });
}

// Where the folder of a test is: the system's temporary folder, or a file
// system held in memory, where photos are published without flushes.
enum class Volume { systemTemporary, memory };

// A folder on a file system held in memory, or "" when there is none.
std::string memoryVolumeFolder() {
  std::error_code ec;
  if (!stdfs::is_directory("/dev/shm", ec)) return "";
  testing::TempDir probe("qm-probe", "/dev/shm");
  fs::WritableFile f = fs::WritableFile::createExclusive(fs::join(probe.path(), "f"));
  return f.isOnMemoryVolume() ? "/dev/shm" : "";
}

class FileTransferTest : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    if (GetParam() == Volume::memory && memoryVolumeFolder().empty())
      GTEST_SKIP() << "no file system held in memory here";
    stdfs::create_directory(dir_);
    ingest_ = std::make_unique<Ingest>(fs::absolutePath(dir_),
                                       std::vector<std::string>{".quillmarsh-status.json",
                                                                ".quillmarsh-cull.tsv",
                                                                ".quillmarsh-live.jpg",
                                                                ".quillmarsh-state.json",
                                                                ".quillmarsh-cmd.txt"});
    ingest_->mainLoop = &io_;
    ingest_->flushPool = &pool_;
    ingest_->folderPool = &folderPool_;
    ingest_->digestPool = &digestPool_;
    ingest_->directoryFlushes = &directoryFlushes_;
  }
  void TearDown() override { fs::setSyncFaultsForTesting(std::chrono::milliseconds(0)); }

  std::shared_ptr<FakeConnection> connection() {
    return std::make_shared<FakeConnection>(io_);
  }

  // Reads every frame of `conns` (interleaved on one loop) and returns the
  // lines logged meanwhile.
  std::vector<std::string> run(std::vector<std::shared_ptr<FakeConnection>> conns,
                               const std::string& into = "", bool receipts = false) {
    ::testing::internal::CaptureStdout();
    for (auto& c : conns) {
      auto state = std::make_shared<ConnState>(into.empty() ? dir_ : into);
      state->receipts = receipts;
      readFiles(*ingest_, c, state);
    }
    io_.run();
    io_.restart();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> run(std::shared_ptr<FakeConnection> conn, const std::string& into = "") {
    return run(std::vector<std::shared_ptr<FakeConnection>>{std::move(conn)}, into);
  }

  // Every entry under the temporary root, relative to it.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (auto& e : stdfs::recursive_directory_iterator(root_))
      out.insert(e.path().lexically_relative(root_).generic_string());
    return out;
  }

  std::string path(const std::string& name) { return fs::join(dir_, name); }

  asio::io_context io_;
  // Flushes run off the loop as in the receiver; destroyed before io_.
  WorkerPool pool_{io_, 4, 8};
  WorkerPool folderPool_{io_, 2, 8};
  WorkerPool digestPool_{io_, 2, 8};
  DirectoryFlushes directoryFlushes_{pool_};
  std::unique_ptr<Ingest> ingest_;
  testing::TempDir tmp_{"qm-ingest", GetParam() == Volume::memory ? memoryVolumeFolder() : ""};
  std::string root_ = tmp_.path();
  std::string dir_ = fs::join(root_, "out");
};

INSTANTIATE_TEST_SUITE_P(Volumes, FileTransferTest,
                         ::testing::Values(Volume::systemTemporary, Volume::memory),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return info.param == Volume::memory ? "Memory" : "SystemTemporary";
                         });

TEST_P(FileTransferTest, ContentArrivesByteForByteInPiecesOfAnySize) {
  const Bytes content = pattern(2 * kChunkLimit + 100, 7);
  struct Case {
    size_t pieceSize;
    bool lastBytesWithEnd;  // the last piece also reports the end of the stream
  };
  for (Case c : {Case{7, false}, Case{65536, true}, Case{kChunkLimit + 1, false},
                 Case{content.size() + 64, true}}) {
    SCOPED_TRACE("pieces of " + std::to_string(c.pieceSize));
    stdfs::remove(path("photo.jpg"));
    auto conn = connection();
    Bytes stream = fileFrame("photo.jpg", content);
    if (c.lastBytesWithEnd) {
      Bytes last(stream.end() - 10, stream.end());
      stream.resize(stream.size() - 10);
      conn->pieces(stream, c.pieceSize).endOfStream(last);
    } else {
      conn->pieces(stream, c.pieceSize);
    }
    std::vector<std::string> lines = run(conn);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MSG photo.jpg \u2014 waiting 524388 bytes",
                         "RECEIVED photo.jpg (524388 bytes)"}));
    EXPECT_EQ(readAll(path("photo.jpg")), str(content));
    EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/photo.jpg"}));
    EXPECT_EQ(*ingest_->lastSavedByName.find("photo.jpg"), path("photo.jpg"));
    for (size_t m : conn->receiveMaximums()) EXPECT_LE(m, static_cast<size_t>(kChunkLimit));
  }
}

TEST_P(FileTransferTest, ANameSentAgainGetsTheNextCounterName) {
  auto conn = connection();
  conn->piece(concat({fileFrame("photo.jpg", "first"), fileFrame("photo.jpg", "second"),
                      fileFrame("photo.jpg", "third")}));
  std::vector<std::string> lines = run(conn);
  EXPECT_EQ(byKind(lines), byKind({
                       "MSG photo.jpg \u2014 waiting 5 bytes",
                       "RECEIVED photo.jpg (5 bytes)",
                       "MSG photo.jpg \u2014 waiting 6 bytes",
                       "RENAMED photo.jpg \u2192 photo-1.jpg (avoided overwrite)",
                       "RECEIVED photo-1.jpg (6 bytes)",
                       "MSG photo.jpg \u2014 waiting 5 bytes",
                       "RENAMED photo.jpg \u2192 photo-2.jpg (avoided overwrite)",
                       "RECEIVED photo-2.jpg (5 bytes)"}));
  EXPECT_EQ(readAll(path("photo.jpg")), "first");
  EXPECT_EQ(readAll(path("photo-1.jpg")), "second");
  EXPECT_EQ(readAll(path("photo-2.jpg")), "third");
  EXPECT_EQ(*ingest_->lastSavedByName.find("photo.jpg"), path("photo-2.jpg"));
  EXPECT_EQ(ingest_->lastSavedByName.size(), 1u);
}

// Large photos, whose names the workers query: a name already on the disk
// and copies in flight at once get the counter names in the order sent.
TEST_P(FileTransferTest, LargePhotosOfATakenNameGetCounterNamesInOrder) {
  { std::ofstream(path("photo.jpg")) << "stored before"; }
  std::vector<Bytes> contents;
  Bytes stream;
  for (uint8_t i = 0; i < 3; ++i) {
    contents.push_back(pattern(kChunkLimit + 1 + i, i));
    stream = concat({stream, fileFrame("photo.jpg", contents.back())});
  }
  auto conn = connection();
  conn->piece(stream);
  run(conn);
  EXPECT_EQ(readAll(path("photo.jpg")), "stored before");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(readAll(path("photo-" + std::to_string(i + 1) + ".jpg")), str(contents[i])) << i;
  EXPECT_EQ(*ingest_->lastSavedByName.find("photo.jpg"), path("photo-3.jpg"));
}

// A name that fits the system's 255-byte limit is stored even when its
// temporary name would not fit; the temporary name is cut short instead.
TEST_P(FileTransferTest, ALongNameStillArrivesAndReadingGoesOn) {
  std::string name = std::string(248, 'a') + "\xc3\xa9.jpg";  // 254 bytes
  auto conn = connection();
  conn->piece(concat({fileFrame(name, "long"), fileFrame("next.jpg", "n")}));
  std::vector<std::string> lines = run(conn);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(byKind(lines).second[0], "RECEIVED " + name + " (4 bytes)");
  EXPECT_EQ(readAll(path(name)), "long");
  EXPECT_EQ(byKind(lines).second[1], "RECEIVED next.jpg (1 bytes)");
  EXPECT_EQ(tree().count("out/next.jpg"), 1u);
  for (const std::string& entry : tree()) EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
}

// A name the system refuses as too long, or whose counter name would be, is
// stored under a shortened name with the rename line, never left as a
// temporary file.
TEST_P(FileTransferTest, ATooLongNameIsStoredShortened) {
  std::string longName = std::string(296, 'x') + ".jpg";        // 300 bytes
  std::string nearLimit = std::string(248, 'a') + "\xc3\xa9.jpg";  // 254 bytes
  auto conn = connection();
  conn->piece(concat({fileFrame(longName, "1"), fileFrame(nearLimit, "2"), fileFrame(nearLimit, "3")}));
  std::vector<std::string> lines = run(conn);
  std::string shortLong = std::string(251, 'x') + ".jpg";
  std::string shortNear = std::string(248, 'a') + ".jpg";  // the cut never splits the é
  EXPECT_EQ(byKind(lines), byKind({
                       "MSG " + longName + " \u2014 waiting 1 bytes",
                       "RENAMED " + longName + " \u2192 " + shortLong + " (avoided overwrite)",
                       "RECEIVED " + shortLong + " (1 bytes)",
                       "MSG " + nearLimit + " \u2014 waiting 1 bytes",
                       "RECEIVED " + nearLimit + " (1 bytes)",
                       "MSG " + nearLimit + " \u2014 waiting 1 bytes",
                       "RENAMED " + nearLimit + " \u2192 " + shortNear + " (avoided overwrite)",
                       "RECEIVED " + shortNear + " (1 bytes)"}));
  EXPECT_EQ(readAll(path(shortLong)), "1");
  EXPECT_EQ(readAll(path(nearLimit)), "2");
  EXPECT_EQ(readAll(path(shortNear)), "3");
  EXPECT_EQ(*ingest_->lastSavedByName.find(longName), path(shortLong));
  for (const std::string& entry : tree()) EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
}

TEST_P(FileTransferTest, MessagesWithoutContentMakeNoFileAndReadingGoesOn) {
  const uint8_t file = static_cast<uint8_t>(MessageType::file);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"declared length 0", header(file, 0)},
      {"declared length 1", concat({header(file, 1), toBytes("z")})},
      {"name but no content", fileFrame("a.jpg", "")},
      {"empty name, no content", concat({header(file, 2), Bytes{0, 0}})},
      // The 5 name bytes run 2 bytes past the frame; the next header is read
      // right after them.
      {"name longer than the frame", concat({header(file, 5), Bytes{5, 0}, toBytes("abcde")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    auto conn = connection();
    conn->piece(concat({c.bytes, fileFrame("next.jpg", "hello")}));
    std::vector<std::string> lines = run(conn);
    EXPECT_EQ(lines, (std::vector<std::string>{"MSG next.jpg \u2014 waiting 5 bytes",
                                               "RECEIVED next.jpg (5 bytes)"}));
    EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/next.jpg"}));
    EXPECT_EQ(readAll(path("next.jpg")), "hello");
  }
}

// A folder deleted while the receiver runs is made again for the next photo,
// small or large (whose folder operations run on the workers).
TEST_P(FileTransferTest, ADeletedFolderIsMadeAgain) {
  for (size_t size : {size_t{4}, 2 * static_cast<size_t>(kChunkLimit)}) {
    SCOPED_TRACE(size);
    stdfs::remove_all(dir_);
    const Bytes content = pattern(size, 3);
    auto conn = connection();
    conn->piece(fileFrame("again.jpg", content));
    const std::string n = std::to_string(size);
    EXPECT_EQ(run(conn), (std::vector<std::string>{"MSG again.jpg \u2014 waiting " + n + " bytes",
                                                   "RECEIVED again.jpg (" + n + " bytes)"}));
    EXPECT_EQ(readAll(path("again.jpg")), str(content));
  }
}

// A photo into a folder that is not the output folder (a session folder, a
// folder made again) has that folder's entry flushed into its parent once,
// before it is announced; on a memory volume there is nothing to flush.
TEST_P(FileTransferTest, AFolderIsMadeDurableInItsParentBeforeItsFirstPhoto) {
  const std::string session = path("session");
  for (size_t size : {size_t{4}, 2 * static_cast<size_t>(kChunkLimit)}) {
    SCOPED_TRACE(size);
    stdfs::remove_all(session);  // made again by the transfer
    auto conn = connection();
    conn->piece(fileFrame("s.jpg", pattern(size, 1)));
    EXPECT_EQ(run(conn, session).back(), "RECEIVED s.jpg (" + std::to_string(size) + " bytes)");
    EXPECT_EQ(ingest_->volumes[session].entryDurable, GetParam() != Volume::memory);
    EXPECT_FALSE(ingest_->volumes[dir_].entryDurable);  // the output folder: not ours to flush
  }
}

// A volume known to keep Windows names, where only the placeholder way
// publishes (as on exFAT through FUSE): names it cannot hold are stored
// under their safe forms with a RENAMED line, the rest as sent, and no name
// already taken is ever replaced.
TEST_P(FileTransferTest, OnAVolumeWithWindowsNamesEveryPhotoIsStoredUnderASafeName) {
  VolumeState& volume = ingest_->volumes[dir_];
  volume.known = true;
  volume.facts.windowsNames = true;
  volume.publishWay = fs::PublishWay::placeholder;
  { std::ofstream(path("taken.jpg")) << "theirs"; }
  struct Case {
    std::string sent, stored;
  };
  const std::vector<Case> cases = {
      {"a:b.jpg", "a-b.jpg"}, {"what?.jpg", "what-.jpg"}, {"CON", "CON-1"},
      {"x.", "x-1"},          {"taken.jpg", "taken-1.jpg"}, {"plain.jpg", "plain.jpg"},
  };
  Bytes stream;
  std::vector<std::string> expected;
  std::set<std::string> files = {"out", "out/taken.jpg"};
  for (const Case& c : cases) {
    stream = concat({stream, fileFrame(c.sent, "of " + c.sent)});
    expected.push_back("MSG " + c.sent + " — waiting " + std::to_string(3 + c.sent.size()) +
                       " bytes");
    if (c.sent != c.stored)
      expected.push_back("RENAMED " + c.sent + " → " + c.stored + " (avoided overwrite)");
    expected.push_back("RECEIVED " + c.stored + " (" + std::to_string(3 + c.sent.size()) +
                       " bytes)");
    files.insert("out/" + c.stored);
  }
  auto conn = connection();
  conn->piece(stream);
  EXPECT_EQ(byKind(run(conn)), byKind(expected));
  for (const Case& c : cases) EXPECT_EQ(readAll(path(c.stored)), "of " + c.sent) << c.sent;
  EXPECT_EQ(readAll(path("taken.jpg")), "theirs");
  EXPECT_EQ(tree(), files);  // no placeholder or temporary file left
  EXPECT_EQ(*ingest_->lastSavedByName.find("a:b.jpg"), path("a-b.jpg"));
}

// Names that differ only in case or normalisation, sent by two devices at
// once (both photos in flight, their flushes held up): where the volume
// compares names as they are, each is stored as sent; where it may fold
// them, the second takes a counter name rather than race the first for
// what may be one file.
TEST_P(FileTransferTest, NamesInFlightAreComparedFoldedOnlyWhereTheVolumeFolds) {
  const std::pair<std::string, std::string> pairs[] = {
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"Caf\u00e9.jpg", "Cafe\u0301.jpg"},  // composed, decomposed
  };
  for (bool folds : {false, true}) {
    if (folds && GetParam() == Volume::memory) continue;  // nothing in flight there
    SCOPED_TRACE(folds ? "folding volume" : "volume comparing names as they are");
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    VolumeState& volume = ingest_->volumes[dir_];
    volume = VolumeState{};
    volume.known = true;
    volume.facts.inMemory = GetParam() == Volume::memory;
    volume.facts.foldsNames = folds;
    fs::setSyncFaultsForTesting(std::chrono::milliseconds(folds ? 200 : 50));
    auto a = connection();
    auto b = connection();
    Bytes first, second;
    for (const auto& [x, y] : pairs) {
      first = concat({first, fileFrame(x, "a " + x)});
      second = concat({second, fileFrame(y, "b " + y)});
    }
    a->piece(first);
    b->piece(second);
    std::vector<std::string> lines = run({a, b});
    fs::setSyncFaultsForTesting(std::chrono::milliseconds(0));
    const auto renamed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("RENAMED ", 0) == 0;
    });
    if (!folds) {
      EXPECT_EQ(renamed, 0);
      for (const auto& [x, y] : pairs) {
        EXPECT_EQ(readAll(path(x)), "a " + x);
        EXPECT_EQ(readAll(path(y)), "b " + y);
      }
    } else {
      EXPECT_EQ(renamed, 2);
    }
  }
}

TEST_P(FileTransferTest, InvalidNamesWriteNothingAndEndTheReading) {
  const std::vector<std::string> names = {
      "\xff.jpg",                      // not UTF-8
      "\xc0\xaf" "etc",                // overlong encoding of "/"
      "../escape.jpg",                 // slash
      "sub/photo.jpg",                 // slash
      std::string("photo\0.jpg", 10),  // NUL would cut the path short
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto conn = connection();
    conn->piece(concat({fileFrame(name, "evil"), fileFrame("next.jpg", "hello")}));
    std::vector<std::string> lines = run(conn);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(tree(), (std::set<std::string>{"out"}));
    // Header, name length, name: nothing after that.
    EXPECT_EQ(conn->receiveMaximums(), (std::vector<size_t>{8, 2, name.size()}));
  }
  EXPECT_TRUE(ingest_->lastSavedByName.empty());
}

TEST_P(FileTransferTest, NamesThatWouldLeaveTheFolderAreStoredAsPlainNames) {
  auto conn = connection();
  conn->piece(concat({fileFrame("", "empty"), fileFrame(".", "dot"), fileFrame("..", "dotdot")}));
  std::vector<std::string> lines = run(conn);
  EXPECT_EQ(byKind(lines), byKind({
                       "MSG  \u2014 waiting 5 bytes",
                       "RENAMED  \u2192 -1 (avoided overwrite)",
                       "RECEIVED -1 (5 bytes)",
                       "MSG . \u2014 waiting 3 bytes",
                       "RENAMED . \u2192 .-1 (avoided overwrite)",
                       "RECEIVED .-1 (3 bytes)",
                       "MSG .. \u2014 waiting 6 bytes",
                       "RENAMED .. \u2192 .-2 (avoided overwrite)",
                       "RECEIVED .-2 (6 bytes)"}));
  EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/-1", "out/.-1", "out/.-2"}));
  EXPECT_EQ(readAll(path("-1")), "empty");
  EXPECT_EQ(readAll(path(".-2")), "dotdot");
  EXPECT_EQ(*ingest_->lastSavedByName.find(".."), path(".-2"));
}

TEST_P(FileTransferTest, AnInterruptedTransferLeavesNothingAndKeepsTheRecord) {
  const Bytes content = pattern(500, 1);
  const Bytes stream = fileFrame("photo.jpg", content);
  const size_t start = stream.size() - content.size();
  struct Case {
    const char* what;
    size_t sent;      // content bytes handed over before the end
    bool withError;   // the last 50 of them come with an error report
  };
  for (Case c : {Case{"peer closes", 100, false}, Case{"connection fails", 150, true}}) {
    SCOPED_TRACE(c.what);
    ingest_->lastSavedByName.record(1, "photo.jpg", "/earlier/photo.jpg");
    auto conn = connection();
    Bytes head(stream.begin(), stream.begin() + start + c.sent);
    if (c.withError) {
      Bytes last(head.end() - 50, head.end());
      head.resize(head.size() - 50);
      conn->pieces(head, 64).error("reset", last);
    } else {
      conn->pieces(head, 64);
    }
    std::vector<std::string> lines = run(conn);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MSG photo.jpg \u2014 waiting 500 bytes",
                         "INCOMPLETE photo.jpg \u2014 got " + std::to_string(c.sent) +
                             "/500 (connection dropped)"}));
    EXPECT_EQ(tree(), (std::set<std::string>{"out"}));
    EXPECT_EQ(*ingest_->lastSavedByName.find("photo.jpg"), "/earlier/photo.jpg");
  }
}

TEST_P(FileTransferTest, AnEntryAtATemporaryNameIsSkippedNeverReplacedOrFollowed) {
  // A link planted there, a stored photo named like a temporary file, a
  // leftover of a crash: each stays exactly as it was.
  std::ofstream(fs::join(root_, "outside.txt")) << "keep";
  const bool linked =
      testing::plantSymbolicLink(fs::join(root_, "outside.txt"), path("photo.jpg.part"));
  std::ofstream(path("photo.jpg.1.part")) << "a stored photo";
  auto conn = connection();
  conn->piece(fileFrame("photo.jpg", "new content"));
  run(conn);
  EXPECT_EQ(readAll(fs::join(root_, "outside.txt")), "keep");
  EXPECT_EQ(readAll(path("photo.jpg.1.part")), "a stored photo");
  EXPECT_EQ(readAll(path("photo.jpg")), "new content");
  std::set<std::string> expected = {"out", "out/photo.jpg", "out/photo.jpg.1.part", "outside.txt"};
  if (linked) expected.insert("out/photo.jpg.part");  // a system without links checks the rest
  EXPECT_EQ(tree(), expected);
}

TEST_P(FileTransferTest, LongSearchesStillFindTheLowestFreeName) {
  // Taken temporary names and counter names far beyond one slice of the
  // search; one gap among the counters.
  std::ofstream(path("photo.jpg")) << "first";
  for (int i = 1; i <= 100; ++i) {
    if (i != 70) std::ofstream(path("photo-" + std::to_string(i) + ".jpg")) << i;
    std::ofstream(path("photo.jpg." + std::to_string(i) + ".part")) << i;
  }
  std::ofstream(path("photo.jpg.part")) << "a stored photo";
  auto conn = connection();
  conn->piece(fileFrame("photo.jpg", "x")).piece(fileFrame("photo.jpg", "y"));
  std::vector<std::string> lines = run(conn);
  EXPECT_EQ(byKind(lines), byKind({
                       "MSG photo.jpg \u2014 waiting 1 bytes",
                       "RENAMED photo.jpg \u2192 photo-70.jpg (avoided overwrite)",
                       "RECEIVED photo-70.jpg (1 bytes)",
                       "MSG photo.jpg \u2014 waiting 1 bytes",
                       "RENAMED photo.jpg \u2192 photo-101.jpg (avoided overwrite)",
                       "RECEIVED photo-101.jpg (1 bytes)"}));
  EXPECT_EQ(readAll(path("photo-70.jpg")), "x");
  EXPECT_EQ(readAll(path("photo-101.jpg")), "y");
  EXPECT_EQ(readAll(path("photo.jpg.part")), "a stored photo");
  EXPECT_EQ(readAll(path("photo.jpg.100.part")), "100");
  EXPECT_FALSE(stdfs::exists(path("photo.jpg.101.part")));
  EXPECT_TRUE(ingest_->partFilesInUse.empty());
}

TEST_P(FileTransferTest, ANameFoundTakenAtTheMoveIsChosenAgain) {
  // A dangling link does not count as existing for the choice, but a move
  // that never replaces anything finds it in the way.
  if (!testing::plantSymbolicLink(fs::join(root_, "nowhere"), path("photo.jpg")))
    GTEST_SKIP() << testing::kNoSymbolicLinks;
  auto conn = connection();
  conn->piece(fileFrame("photo.jpg", "data"));
  std::vector<std::string> lines = run(conn);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MSG photo.jpg \u2014 waiting 4 bytes",
                       "RENAMED photo.jpg \u2192 photo-1.jpg (avoided overwrite)",
                       "RECEIVED photo-1.jpg (4 bytes)"}));
  EXPECT_TRUE(stdfs::is_symlink(path("photo.jpg")));
  EXPECT_FALSE(stdfs::exists(fs::join(root_, "nowhere")));
  EXPECT_EQ(readAll(path("photo-1.jpg")), "data");
  EXPECT_EQ(*ingest_->lastSavedByName.find("photo.jpg"), path("photo-1.jpg"));
}

TEST_P(FileTransferTest, ConcurrentTransfersOfOneNameKeepTheirContentApart) {
  const Bytes a = pattern(100000, 'A');
  const Bytes b = pattern(100000, 'B');
  auto first = connection();
  auto second = connection();
  first->pieces(fileFrame("photo.jpg", a), 1000);
  second->pieces(fileFrame("photo.jpg", b), 1000);
  std::vector<std::string> lines = run({first, second});
  EXPECT_EQ(lines.size(), 5u);  // two starts, one rename, two receipts
  EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/photo.jpg", "out/photo-1.jpg"}));
  std::set<std::string> stored = {readAll(path("photo.jpg")), readAll(path("photo-1.jpg"))};
  EXPECT_EQ(stored, (std::set<std::string>{str(a), str(b)}));
  EXPECT_TRUE(ingest_->partFilesInUse.empty());
}

TEST_P(FileTransferTest, AFailedWriteDiscardsTheRestAndTheNextFileArrives) {
  // The disk is full once a file holds 64 KiB.
  fs::setFileSizeLimitForTesting(65536);

  const Bytes content = pattern(200000, 3);
  const Bytes stream = fileFrame("photo.jpg", content);
  const size_t start = stream.size() - content.size();
  auto conn = connection();
  conn->piece(Bytes(stream.begin(), stream.begin() + start))
      .pieces(content, 16384)
      .piece(fileFrame("next.jpg", "hello"));
  std::vector<std::string> lines = run(conn);

  fs::setFileSizeLimitForTesting(std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MSG photo.jpg \u2014 waiting 200000 bytes",
                       "INCOMPLETE photo.jpg \u2014 got 65536/200000 "
                       "(could not write: No space left on device)",
                       "MSG next.jpg \u2014 waiting 5 bytes",
                       "RECEIVED next.jpg (5 bytes)"}));
  EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/next.jpg"}));
  EXPECT_EQ(readAll(path("next.jpg")), "hello");
  EXPECT_EQ(ingest_->lastSavedByName.find("photo.jpg"), nullptr);
}

TEST_P(FileTransferTest, AFlushFailingOnTheWorkerLeavesNothingAndReadingGoesOn) {
  fs::setSyncFaultsForTesting(std::chrono::milliseconds(0), EIO);
  auto conn = connection();
  conn->piece(concat({fileFrame("photo.jpg", "lost"), fileFrame("photo.jpg", "again")}));
  std::vector<std::string> lines = run(conn);
  EXPECT_EQ(byKind(lines), byKind({
                       "MSG photo.jpg \u2014 waiting 4 bytes",
                       "INCOMPLETE photo.jpg \u2014 got 4/4 (could not write: Input/output error)",
                       "MSG photo.jpg \u2014 waiting 5 bytes",
                       "INCOMPLETE photo.jpg \u2014 got 5/5 (could not write: Input/output error)"}));
  EXPECT_EQ(tree(), (std::set<std::string>{"out"}));
  EXPECT_EQ(ingest_->lastSavedByName.find("photo.jpg"), nullptr);

  fs::setSyncFaultsForTesting(std::chrono::milliseconds(0));
  conn = connection();
  conn->piece(fileFrame("photo.jpg", "kept"));
  lines = run(conn);
  EXPECT_EQ(lines.back(), "RECEIVED photo.jpg (4 bytes)");
  EXPECT_EQ(readAll(path("photo.jpg")), "kept");
}

// The receipt frames a connection was sent, decoded; a frame of another
// type, or a payload that is not a receipt, fails the test.
std::vector<Receipt> receiptsSent(const FakeConnection& conn) {
  std::vector<Receipt> out;
  for (const Bytes& f : conn.sent()) {
    std::optional<FrameHeader> h = decodeFrameHeader(std::span<const uint8_t>(f).first(8));
    EXPECT_TRUE(h && h->type == static_cast<uint8_t>(MessageType::receipt));
    std::optional<Receipt> r = decodeReceipt(std::span<const uint8_t>(f).subspan(8));
    EXPECT_TRUE(r.has_value()) << str(f);
    if (r) out.push_back(*r);
  }
  return out;
}

std::string sha256Of(const Bytes& b) {
  Sha256 h;
  h.update(b.data(), b.size());
  return lowerHex(*h.finish());
}

// Asked for, a receipt follows each photo's outcome in the order sent
// (small and large photos, a renamed one, one the disk refuses), with the
// digest of the bytes stored; none for a photo cut off by the connection's
// end. Not asked for, nothing is sent at all.
TEST_P(FileTransferTest, ReceiptsFollowEachOutcomeInTheOrderSent) {
  const Bytes one = pattern(1, 1), large = pattern(kChunkLimit + 5, 2),
              tooLarge = pattern(600000, 3), mid = pattern(65536, 4);
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    for (const char* name : {"a.jpg", "a-1.jpg", "c.jpg"}) stdfs::remove(path(name));
    // The disk is full once a file holds 512 KiB.
    fs::setFileSizeLimitForTesting(2 * kChunkLimit);
    const Bytes cut = fileFrame("d.jpg", pattern(100, 5));
    auto conn = connection();
    conn->piece(concat({fileFrame("a.jpg", one), fileFrame("a.jpg", large)}))
        .pieces(fileFrame("big.jpg", tooLarge), 65536)
        .piece(fileFrame("c.jpg", mid))
        .piece(Bytes(cut.begin(), cut.end() - 90));
    std::vector<std::string> lines = run({conn}, "", asked);
    fs::setFileSizeLimitForTesting(std::nullopt);
    ASSERT_EQ(byKind(lines).second.size(), 6u);
    if (!asked) {
      EXPECT_TRUE(conn->sent().empty());
      continue;
    }
    std::vector<Receipt> got = receiptsSent(*conn);
    ASSERT_EQ(got.size(), 4u);
    struct Stored {
      const char* name;
      const char* file;
      const Bytes* content;
    } stored[] = {{"a.jpg", "a.jpg", &one}, {"a.jpg", "a-1.jpg", &large}};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].event, Receipt::Event::stored) << i;
      EXPECT_EQ(got[i].name, stored[i].name);
      EXPECT_EQ(got[i].file, stored[i].file);
      EXPECT_EQ(got[i].session, "");
      EXPECT_EQ(got[i].bytes, static_cast<int64_t>(stored[i].content->size()));
      EXPECT_EQ(got[i].sha256, sha256Of(*stored[i].content));
      EXPECT_EQ(got[i].sha256, sha256Of(toBytes(readAll(path(stored[i].file)))));
    }
    EXPECT_EQ(got[2].event, Receipt::Event::failed);
    EXPECT_EQ(got[2].name, "big.jpg");
    EXPECT_EQ(got[2].expected, 600000);
    EXPECT_EQ(got[2].reason, "could not write: No space left on device");
    EXPECT_EQ(byKind(lines).second[3], "INCOMPLETE big.jpg \u2014 got " +
                                           std::to_string(got[2].bytes) + "/600000 (" +
                                           got[2].reason + ")");
    EXPECT_EQ(got[3].event, Receipt::Event::stored);
    EXPECT_EQ(got[3].file, "c.jpg");
    EXPECT_EQ(got[3].sha256, sha256Of(mid));
    EXPECT_EQ(byKind(lines).second.back(), "INCOMPLETE d.jpg \u2014 got 10/100 (connection dropped)");
  }
}

// A connection saving into a session folder names it in its receipts.
TEST_P(FileTransferTest, AReceiptNamesTheSessionFolder) {
  const std::string session = path("Day 1");
  stdfs::create_directory(session);
  auto conn = connection();
  conn->piece(fileFrame("s.jpg", "in a session"));
  run({conn}, session, true);
  std::vector<Receipt> got = receiptsSent(*conn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].session, "Day 1");
  EXPECT_EQ(got[0].file, "s.jpg");
  EXPECT_EQ(readAll(fs::join(session, "s.jpg")), "in a session");
}

}  // namespace
}  // namespace qm
