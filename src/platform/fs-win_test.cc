// The Windows file layer: the guarantees of fs.h under Windows rules (case
// folding, files held open by readers, long paths), on a temporary folder.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "platform/path-win.h"

namespace qm::fs {
namespace {

// A new file at `p` in place of whatever entry is there (the way the
// receiver writes a file it owns): the entry is removed, then the file
// created exclusively.
WritableFile createReplacing(const std::string& p) {
  removeFile(p);
  return WritableFile::createExclusive(p);
}

// Every entry below the extended-length `dir`, removed depth first.
void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring p = dir + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(p);
      else
        DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

class FsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    std::string base = winpath::toUtf8(tmp);
    static int n = 0;
    dir_ = absolutePath(
        join(base, "qm-fs-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++)));
    ASSERT_TRUE(createDirectories(dir_));
  }
  void TearDown() override { removeTree(winpath::systemPath(dir_).value()); }

  std::string path(const std::string& name) const { return join(dir_, name); }

  static bool write(const std::string& p, std::string_view bytes) {
    WritableFile f = createReplacing(p);
    return f.writeAll(bytes.data(), bytes.size()) && f.close();
  }

  // The names in `dir` as the system lists them.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((winpath::systemPath(dir).value() + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") out.push_back(winpath::toUtf8(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Opens `p` for reading as another program would, sharing as `share` says.
  static HANDLE openAsReader(const std::string& p, DWORD share) {
    return CreateFileW(winpath::systemPath(p).value().c_str(), GENERIC_READ, share, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  std::string dir_;
};

TEST(WinPaths, JoinParentLastAndAbsolute) {
  EXPECT_EQ(join("C:\\a", "b.jpg"), "C:\\a\\b.jpg");
  EXPECT_EQ(join("C:\\", "b.jpg"), "C:\\b.jpg");
  EXPECT_EQ(join("C:/a/", "b.jpg"), "C:/a/b.jpg");
  EXPECT_EQ(parentDirectory("C:\\a\\b.jpg"), "C:\\a");
  EXPECT_EQ(parentDirectory("C:/a/b.jpg"), "C:/a");
  EXPECT_EQ(parentDirectory("C:\\b.jpg"), "C:\\");
  EXPECT_EQ(parentDirectory("b.jpg"), ".");
  EXPECT_EQ(lastComponent("C:\\a/b\\c.jpg"), "c.jpg");
  EXPECT_EQ(absolutePath("C:/a/./b/../c/"), "C:\\a\\c");
  EXPECT_EQ(absolutePath("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(absolutePath("\\\\server\\share\\p\\..\\q"), "\\\\server\\share\\q");
  EXPECT_EQ(absolutePath("\\\\?\\C:\\a\\b"), "C:\\a\\b");
  wchar_t cwd[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, cwd), 0u);
  EXPECT_EQ(absolutePath("photos\\x"), join(absolutePath(winpath::toUtf8(cwd)), "photos\\x"));
  // The system's form: extended-length, with no component rewritten.
  EXPECT_EQ(winpath::systemPath("C:/a/trail. "), std::wstring(L"\\\\?\\C:\\a\\trail. "));
  EXPECT_EQ(winpath::systemPath("\\\\server\\share\\a"),
            std::wstring(L"\\\\?\\UNC\\server\\share\\a"));
  EXPECT_EQ(winpath::systemPath("C:\\caf\xc3\xa9"), std::wstring(L"\\\\?\\C:\\caf\u00e9"));
  EXPECT_FALSE(winpath::systemPath("C:\\bad\xff"));
}

TEST_F(FsWinTest, AtomicReplaceWritesWholeAndLeavesNoTemporary) {
  ASSERT_TRUE(atomicReplace(path("s.json"), "first", false));
  ASSERT_TRUE(atomicReplace(path("s.json"), "second", true));
  EXPECT_EQ(readFile(path("s.json")), "second");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"s.json"});
  EXPECT_FALSE(atomicReplace(path("missing\\s.json"), "x", false));
}

// Identity is the volume's serial number and the file's index, looked at
// on the entry itself: a file moved over the path (a name that folds to the
// same one included) is told apart from the one created, and is left alone.
TEST_F(FsWinTest, IdentityTellsTheCreatedFileFromOneThatTookItsPlace) {
  WritableFile f = WritableFile::createExclusive(path("t.part"));
  ASSERT_TRUE(f.isOpen());
  std::optional<FileIdentity> mine = f.identity();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(identityAt(path("T.PART")), mine);
  ASSERT_TRUE(f.close());

  ASSERT_TRUE(write(path("other"), "theirs"));
  ASSERT_TRUE(MoveFileExW(winpath::systemPath(path("other")).value().c_str(),
                          winpath::systemPath(path("t.part")).value().c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_NE(identityAt(path("t.part")), mine);
  EXPECT_FALSE(removeIfSameFile(path("t.part"), *mine));
  EXPECT_EQ(readFile(path("t.part")), "theirs");

  std::optional<FileIdentity> theirs = identityAt(path("t.part"));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(removeIfSameFile(path("t.part"), *theirs));
  EXPECT_FALSE(identityAt(path("t.part")).has_value());
  EXPECT_TRUE(removeIfSameFile(path("t.part"), *mine));  // gone is success
}

// A replacement written in pieces: the target keeps its old content until
// commit, and one never committed leaves nothing behind.
TEST_F(FsWinTest, ReplacementInPiecesCommitsWholeOrLeavesNothing) {
  ASSERT_TRUE(atomicReplace(path("live.jpg"), "old", false));
  {
    FileReplacement r = FileReplacement::begin(path("live.jpg"));
    ASSERT_TRUE(r.isOpen());
    ASSERT_TRUE(r.file()->writeAll("ne", 2));
    EXPECT_EQ(readFile(path("live.jpg")), "old");
    ASSERT_TRUE(r.file()->writeAll("w", 1));
    ASSERT_TRUE(r.commit(true));
  }
  EXPECT_EQ(readFile(path("live.jpg")), "new");
  {
    FileReplacement r = FileReplacement::begin(path("live.jpg"));
    ASSERT_TRUE(r.file()->writeAll("torn", 4));
  }
  EXPECT_EQ(readFile(path("live.jpg")), "new");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"live.jpg"});
}

// The reader a plug-in is while it reads the status, live or state file.
// Windows refuses to replace a file held open, so the replace retries for a
// bounded time; either way the file holds one whole content and no temporary
// is left.
TEST_F(FsWinTest, AtomicReplaceWhileAReaderHoldsTheTarget) {
  for (DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE},
                      DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(share);
    ASSERT_TRUE(atomicReplace(path("live"), "old content", false));

    // Held throughout: the replace gives up within its bound.
    HANDLE reader = openAsReader(path("live"), share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto start = std::chrono::steady_clock::now();
    bool replaced = atomicReplace(path("live"), "new content", false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    CloseHandle(reader);
    EXPECT_EQ(readFile(path("live")), replaced ? "new content" : "old content");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"live"});

    // Let go while the replace retries: the replace lands.
    ASSERT_TRUE(atomicReplace(path("live"), "old content", false));
    reader = openAsReader(path("live"), share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread letGo([reader] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      CloseHandle(reader);
    });
    replaced = atomicReplace(path("live"), "new content", true);
    letGo.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(readFile(path("live")), "new content");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"live"});
  }
}

// The file system folds case: an existing name that differs only in case is
// the same entry, and the no-replace move and the exclusive create refuse it.
TEST_F(FsWinTest, NoReplaceRefusesANameThatDiffersOnlyInCase) {
  ASSERT_TRUE(write(path("photo.jpg"), "first"));
  ASSERT_TRUE(write(path("x.part"), "second"));
  bool existed = false;
  EXPECT_FALSE(renameNoReplace(path("x.part"), path("PHOTO.JPG"), &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(readFile(path("photo.jpg")), "first");
  EXPECT_EQ(readFile(path("x.part")), "second");
  EXPECT_TRUE(renameNoReplace(path("x.part"), path("photo-1.jpg"), &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"photo-1.jpg", "photo.jpg"}));

  WritableFile taken = WritableFile::createExclusive(path("Photo.Jpg"));
  EXPECT_FALSE(taken.isOpen());
  EXPECT_TRUE(taken.error().pathTaken());
  EXPECT_TRUE(pathExists(path("PHOTO.jpg")));
  // Replacing creation takes the old entry away and writes a new file.
  ASSERT_TRUE(write(path("photo.jpg"), "third"));
  EXPECT_EQ(readFile(path("photo.jpg")), "third");

  // A file still being written is not taken by a create of a name that
  // folds to its own, nor removed by one who checks for a file of its own;
  // its writer can remove it while it is open (a transfer cut off).
  WritableFile first = WritableFile::createExclusive(path("a.jpg.part"));
  ASSERT_TRUE(first.isOpen());
  ASSERT_TRUE(first.writeAll("first ", 6));
  EXPECT_FALSE(WritableFile::createExclusive(path("A.JPG.part")).isOpen());
  std::optional<FileIdentity> other = identityAt(path("photo.jpg"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(removeIfSameFile(path("A.JPG.part"), *other));
  ASSERT_TRUE(first.writeAll("whole", 5));
  EXPECT_EQ(readFile(path("a.jpg.part")), "first whole");
  EXPECT_TRUE(removeIfSameFile(path("a.jpg.part"), *first.identity()));
  ASSERT_TRUE(first.close());
  EXPECT_FALSE(pathExists(path("a.jpg.part")));
}

// A session folder deep enough that its path passes the classic 260
// characters, holding 255-byte names (one of them two-byte characters in
// UTF-8): every operation works through extended-length paths, and the
// names on disk are exactly the UTF-8 names asked for.
TEST_F(FsWinTest, LongNamesInADeepFolder) {
  std::string deep = dir_;
  for (int i = 0; i < 4; ++i) deep = join(deep, std::string(90, static_cast<char>('a' + i)));
  ASSERT_TRUE(createDirectories(deep));
  ASSERT_TRUE(createDirectories(deep));  // existing is success
  std::string ascii = std::string(251, 'n') + ".jpg";
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";  // é
  accented += "x.jpg";
  ASSERT_EQ(ascii.size(), 255u);
  ASSERT_EQ(accented.size(), 255u);

  ASSERT_TRUE(write(join(deep, "t.part"), "photo bytes"));
  ASSERT_TRUE(renameNoReplace(join(deep, "t.part"), join(deep, ascii)));
  ASSERT_TRUE(write(join(deep, "u.part"), "other photo"));
  ASSERT_TRUE(renameNoReplace(join(deep, "u.part"), join(deep, accented)));
  EXPECT_EQ(entries(deep), (std::vector<std::string>{ascii, accented}));
  EXPECT_EQ(readFile(join(deep, ascii)), "photo bytes");
  EXPECT_EQ(fileSize(join(deep, accented)), 11u);
  std::optional<std::chrono::system_clock::time_point> mtime =
      modificationTime(join(deep, accented));
  ASSERT_TRUE(mtime);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *mtime), std::chrono::minutes(5));

  ASSERT_TRUE(atomicReplace(join(deep, "state.json"), "{}", true));
  ASSERT_TRUE(appendWhole(join(deep, "cull.tsv"), "a\tb\n"));
  ASSERT_TRUE(appendWhole(join(deep, "cull.tsv"), "c\td\n"));
  EXPECT_EQ(readFile(join(deep, "cull.tsv")), "a\tb\nc\td\n");
  EXPECT_TRUE(syncDirectory(deep));
  EXPECT_TRUE(removeFile(join(deep, ascii)));
  EXPECT_TRUE(removeFile(join(deep, ascii)));  // missing is success
  EXPECT_FALSE(pathExists(join(deep, ascii)));
}

// Names the system would otherwise rewrite or take for a device are created
// exactly as asked: nothing vanishes into NUL, nothing is stored under a name
// other than the one the caller records.
TEST_F(FsWinTest, NamesAreCreatedExactlyAsAsked) {
  for (const char* name : {"trail.", "trail ", "NUL.jpg", "con", "COM1.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write(path(name), name));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{name});
    EXPECT_EQ(readFile(path(name)), name);
    EXPECT_TRUE(removeFile(path(name)));
  }
  EXPECT_TRUE(entries(dir_).empty());
}

// A symbolic link planted where the receiver writes never redirects a write.
// Needs a system that makes symbolic links for this user (Windows with
// developer mode or the privilege; Wine reports success and makes none).
TEST_F(FsWinTest, PlantedLinksAreNeverWrittenThrough) {
  ASSERT_TRUE(write(path("victim"), "keep"));
  std::wstring victim = winpath::systemPath(path("victim")).value();
  bool made = true;
  for (const char* name : {"x.part", "s.json", "cull.tsv"}) {
    std::wstring link = winpath::systemPath(path(name)).value();
    CreateSymbolicLinkW(link.c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    DWORD attrs = GetFileAttributesW(link.c_str());
    made = made && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  if (!made) GTEST_SKIP() << "this system makes no symbolic links for this user";

  EXPECT_FALSE(WritableFile::createExclusive(path("x.part")).isOpen());
  EXPECT_FALSE(WritableFile::openAppend(path("cull.tsv")).isOpen());
  EXPECT_FALSE(appendWhole(path("cull.tsv"), "a\tb\n"));
  WritableFile f = createReplacing(path("x.part"));
  ASSERT_TRUE(f.isOpen());
  ASSERT_TRUE(f.writeAll("data", 4));
  ASSERT_TRUE(f.close());
  ASSERT_TRUE(atomicReplace(path("s.json"), "{}", false));
  EXPECT_EQ(readFile(path("victim")), "keep");
  EXPECT_EQ(readFile(path("x.part")), "data");
  EXPECT_EQ(readFile(path("s.json")), "{}");
  DWORD attrs = GetFileAttributesW(winpath::systemPath(path("s.json")).value().c_str());
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

// The heartbeat compares a file's modification time with the system clock:
// the system's 1601-based time must come out on the clock's own epoch.
// A hard link planted at a side file's name would carry a cull line into,
// or the command file's content out of, a file elsewhere.
TEST_F(FsWinTest, HardLinksAreNeitherReadNorAppendedTo) {
  ASSERT_TRUE(write(path("victim"), "keep"));
  ASSERT_TRUE(CreateHardLinkW(winpath::systemPath(path("cull.tsv")).value().c_str(),
                              winpath::systemPath(path("victim")).value().c_str(), nullptr));
  EXPECT_EQ(notSoleRegularFile(path("cull.tsv")), "has 2 links");
  EXPECT_FALSE(appendWhole(path("cull.tsv"), "a\tb\n"));
  EXPECT_FALSE(readFile(path("cull.tsv")).has_value());
  EXPECT_EQ(fileSize(path("victim")), 4u);
  EXPECT_EQ(notSoleRegularFile(dir_), "is not a regular file");
  EXPECT_EQ(notSoleRegularFile(path("missing")), "");
}

TEST_F(FsWinTest, ModificationTimeIsOnTheSystemClock) {
  ASSERT_TRUE(write(path("heartbeat"), "x"));
  HANDLE h =
      CreateFileW(winpath::systemPath(path("heartbeat")).value().c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2020-01-01 00:00:00.5 UTC.
  uint64_t ticks = (1577836800ULL + 11644473600ULL) * 10'000'000ULL + 5'000'000ULL;
  FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  CloseHandle(h);
  EXPECT_EQ(modificationTime(path("heartbeat")),
            std::chrono::system_clock::from_time_t(1577836800) + std::chrono::milliseconds(500));
  EXPECT_FALSE(modificationTime(path("missing")));
  EXPECT_FALSE(fileSize(path("missing")));
}

TEST_F(FsWinTest, AppendAddsToTheEnd) {
  {
    WritableFile f = WritableFile::openAppend(path("log"));
    ASSERT_TRUE(f.writeAll("one\n", 4));
  }
  {
    WritableFile f = WritableFile::openAppend(path("log"));
    ASSERT_TRUE(f.writeAll("two\n", 4));
  }
  ASSERT_TRUE(appendWhole(path("log"), "three\n"));
  EXPECT_EQ(readFile(path("log")), "one\ntwo\nthree\n");
  // A folder is no file to append to or read.
  ASSERT_TRUE(createDirectories(path("sub")));
  EXPECT_FALSE(appendWhole(path("sub"), "x\n"));
  EXPECT_FALSE(WritableFile::openAppend(path("sub")).isOpen());
  EXPECT_FALSE(readFile(path("sub")));
}

// A file the layer creates under a name that begins with a dot (the side
// files and their temporaries) is hidden, as such names are on the other
// systems; any other is not. Every way the layer makes a file is covered, a
// replacement over a hidden file included, and a hidden file still opens
// for another reader, moves away (how the plug-in takes the cull file) and
// is removed like any other.
TEST_F(FsWinTest, DotNamesAreCreatedHiddenAndStayUsable) {
  const auto hidden = [](const std::string& p) {
    DWORD a = GetFileAttributesW(winpath::systemPath(p).value().c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_HIDDEN) != 0;
  };
  const std::pair<const char*, std::function<bool(const std::string&)>> makers[] = {
      {"replaced twice", [](const std::string& p) {
         return atomicReplace(p, "a", false) && atomicReplace(p, "ab", true);
       }},
      {"appended", [](const std::string& p) { return appendWhole(p, "ab"); }},
      {"opened to append", [](const std::string& p) {
         return WritableFile::openAppend(p).writeAll("ab", 2);
       }},
      {"created exclusively", [](const std::string& p) {
         return WritableFile::createExclusive(p).writeAll("ab", 2);
       }},
  };
  for (const auto& [how, make] : makers) {
    for (const std::string name : {".quillmarsh-status.json", "status.json"}) {
      SCOPED_TRACE(std::string(how) + " " + name);
      const bool dot = name[0] == '.';
      ASSERT_TRUE(make(path(name)));
      EXPECT_EQ(hidden(path(name)), dot);
      EXPECT_EQ(entries(dir_), std::vector<std::string>{name});
      HANDLE reader = openAsReader(path(name), FILE_SHARE_READ | FILE_SHARE_DELETE);
      EXPECT_NE(reader, INVALID_HANDLE_VALUE);
      CloseHandle(reader);
      EXPECT_EQ(readFile(path(name)), "ab");
      ASSERT_TRUE(renameNoReplace(path(name), path("taken")));
      EXPECT_EQ(hidden(path("taken")), dot);
      EXPECT_TRUE(removeFile(path("taken")));
      EXPECT_EQ(entries(dir_), std::vector<std::string>{});
    }
  }
}

// A full disk (the test limit) part-way through a write: appendWhole takes
// its bytes back; a written file reports why it stopped.
TEST_F(FsWinTest, AWriteStoppedByAFullDiskIsTakenBackOrReported) {
  ASSERT_TRUE(appendWhole(path("tsv"), "a\tb\n"));
  setFileSizeLimitForTesting(8);
  bool appended = appendWhole(path("tsv"), "c\td\te\tf\n");
  WritableFile f = WritableFile::createExclusive(path("photo"));
  bool wrote = f.writeAll("0123456789", 10);
  setFileSizeLimitForTesting(std::nullopt);
  EXPECT_FALSE(appended);
  EXPECT_EQ(readFile(path("tsv")), "a\tb\n");
  ASSERT_TRUE(appendWhole(path("tsv"), "g\n"));
  EXPECT_EQ(readFile(path("tsv")), "a\tb\ng\n");
  EXPECT_FALSE(wrote);
  EXPECT_EQ(f.error().text(), "No space left on device");
  f.close();
  EXPECT_EQ(fileSize(path("photo")), 8u);
}

}  // namespace
}  // namespace qm::fs
