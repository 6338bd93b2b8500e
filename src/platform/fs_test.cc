// File helpers: whole-file replacement, no-replace moves and creation that
// never follows a planted symbolic link.

#include "platform/fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace qm::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:

  std::string path(const char* name) const { return dir_ + "/" + name; }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_{"qm-fs"};
  std::string dir_ = tmp_.path();
};

TEST_F(FsTest, AtomicReplaceWritesWholeAndLeavesNoTemporary) {
  // Into a free name, over a file without a flush (where the names are
  // swapped and the old file removed), and over a file with one.
  for (auto [content, durable] : {std::pair{"first", false}, std::pair{"second", false},
                                  std::pair{"third", true}}) {
    ASSERT_TRUE(atomicReplace(path("s.json"), content, durable)) << content;
    EXPECT_EQ(read(path("s.json")), content);
    EXPECT_EQ(entries(), std::vector<std::string>{"s.json"});
  }
  // A missing folder fails without creating anything.
  EXPECT_FALSE(atomicReplace(path("missing/s.json"), "x", false));
  // A folder in the way stays where it is.
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  EXPECT_FALSE(atomicReplace(path("d"), "x", false));
  EXPECT_EQ(entries(), (std::vector<std::string>{"d", "s.json"}));
}

// Where the volume has files without a name, a replacement has none while
// it is written (nothing to see, delete or leave behind), is named only to
// be moved in, and an abandoned one leaves nothing; a named one (volumes
// without them) leaves nothing either once committed or abandoned.
TEST_F(FsTest, ReplacementIsSeenOnlyOnceInPlace) {
  const bool unnamedHere = WritableFile::createUnnamedIn(dir_).isOpen();
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed where the volume has them");
    const std::string target = path(named ? "named" : "unnamed");
    FileReplacement r = named ? FileReplacement::beginNamed(target) : FileReplacement::begin(target);
    ASSERT_TRUE(r.isOpen());
    ASSERT_TRUE(r.file()->writeAll("new", 3));
    const bool hidden = !named && unnamedHere;
    EXPECT_EQ(r.temporaryPath().empty(), hidden);
    EXPECT_EQ(entries().size(), hidden ? 0u : 1u);
    ASSERT_TRUE(r.commit(true));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{lastComponent(target)});
    FileReplacement dropped = FileReplacement::begin(target);
    ASSERT_TRUE(dropped.file()->writeAll("lost", 4));
    dropped.abandon();
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{lastComponent(target)});
    std::filesystem::remove(target);
  }
}

TEST_F(FsTest, AtomicReplaceReplacesALinkNotItsTarget) {
  write(path("victim"), "keep");
  ASSERT_EQ(symlink(path("victim").c_str(), path("s.json").c_str()), 0);
  ASSERT_TRUE(atomicReplace(path("s.json"), "new", false));
  EXPECT_EQ(read(path("victim")), "keep");
  struct stat st;
  ASSERT_EQ(lstat(path("s.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Both ways of the move: the system's one-step call, and the hard link and
// unlink that volumes refusing it get.
TEST_F(FsTest, RenameNoReplaceNeverOverwrites) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "link and unlink" : "system call");
    usePortableFallbacksForTesting(portable, false);
    write(path("a"), "A");
    write(path("b"), "B");
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
    bool existed = false;
    Error error;
    EXPECT_FALSE(renameNoReplace(path("a"), path("b"), &existed, &error));
    EXPECT_TRUE(existed);
    EXPECT_TRUE(error.pathTaken());
    EXPECT_EQ(read(path("b")), "B");
    EXPECT_FALSE(renameNoReplace(path("a"), path("dangling"), &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(notSoleRegularFile(path("a")), "");  // the source keeps its one link
    EXPECT_TRUE(renameNoReplace(path("a"), path("c"), &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(read(path("c")), "A");
    EXPECT_EQ(notSoleRegularFile(path("c")), "");  // no second link left behind
    EXPECT_FALSE(pathExists(path("a")));
    EXPECT_EQ(entries(), (std::vector<std::string>{"b", "c", "dangling"}));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
  usePortableFallbacksForTesting(false, false);
}

// Every publish way, each forced as the first to try: a taken name (a file,
// a dangling link) is never replaced and the source stays; a free one gets
// the whole file, with the way that did it reported for the volume's next.
TEST_F(FsTest, EveryPublishWayNeverReplacesAndReportsItself) {
  for (PublishWay first : {PublishWay::exclusiveRename, PublishWay::hardLink,
                           PublishWay::placeholder}) {
    SCOPED_TRACE(static_cast<int>(first));
    write(path("a"), "A");
    write(path("b"), "B");
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
    for (const char* taken : {"b", "dangling"}) {
      PublishWay way = first;
      bool existed = false;
      Error error;
      EXPECT_FALSE(publishNoReplace(path("a"), path(taken), &way, &existed, &error)) << taken;
      EXPECT_TRUE(existed);
      EXPECT_TRUE(error.pathTaken());
      EXPECT_EQ(way, first);
    }
    EXPECT_EQ(read(path("b")), "B");
    EXPECT_EQ(read(path("a")), "A");
    PublishWay way = first;
    bool existed = true;
    EXPECT_TRUE(publishNoReplace(path("a"), path("c"), &way, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(way, first);  // every way works here
    EXPECT_EQ(read(path("c")), "A");
    EXPECT_EQ(notSoleRegularFile(path("c")), "");
    EXPECT_EQ(entries(), (std::vector<std::string>{"b", "c", "dangling"}));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// Another program that takes the name between the placeholder's creation and
// the rename (replacing the placeholder, or removing it and leaving nothing
// or a link) keeps what it put there: the finished file is not renamed over
// it and stays under its temporary name.
TEST_F(FsTest, APlaceholderTakenOverMeanwhileIsNeverReplaced) {
  struct Case {
    const char* what;
    void (*takeOver)(const std::string& name, const std::string& dir);
    bool somethingThere;  // what the other program left is checked after
  };
  const Case cases[] = {
      {"replaced by a file",
       [](const std::string& name, const std::string& dir) {
         write(dir + "/other", "theirs");
         ASSERT_EQ(::rename((dir + "/other").c_str(), name.c_str()), 0);
       },
       true},
      {"written into",
       [](const std::string& name, const std::string&) { write(name, "theirs"); }, true},
      {"replaced by a link",
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(::unlink(name.c_str()), 0);
         ASSERT_EQ(symlink("elsewhere", name.c_str()), 0);
       },
       true},
      {"removed", [](const std::string& name, const std::string&) { ::unlink(name.c_str()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(path("photo.part"), "content");
    Error error;
    std::optional<FileIdentity> placeholder = createPlaceholder(path("photo.jpg"), &error);
    ASSERT_TRUE(placeholder.has_value());
    EXPECT_EQ(read(path("photo.jpg")), "");
    c.takeOver(path("photo.jpg"), dir_);
    bool existed = false;
    EXPECT_FALSE(renameOverPlaceholder(path("photo.part"), path("photo.jpg"), *placeholder,
                                       &existed, &error));
    EXPECT_TRUE(existed);
    EXPECT_EQ(read(path("photo.part")), "content");
    if (std::string(c.what) == "replaced by a link")
      EXPECT_EQ(notSoleRegularFile(path("photo.jpg")), "is a symbolic link");
    else if (c.somethingThere)
      EXPECT_EQ(read(path("photo.jpg")), "theirs");
    else
      EXPECT_FALSE(identityAt(path("photo.jpg")).has_value());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
  // Untouched, the placeholder gives way to the finished file.
  write(path("photo.part"), "content");
  std::optional<FileIdentity> placeholder = createPlaceholder(path("photo.jpg"));
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_FALSE(createPlaceholder(path("photo.jpg")).has_value());  // exclusive
  EXPECT_TRUE(renameOverPlaceholder(path("photo.part"), path("photo.jpg"), *placeholder));
  EXPECT_EQ(read(path("photo.jpg")), "content");
  EXPECT_EQ(entries(), std::vector<std::string>{"photo.jpg"});
}

// A placeholder is never created through a link planted at the name.
TEST_F(FsTest, APlaceholderNeverGoesThroughALink) {
  ASSERT_EQ(symlink(path("target").c_str(), path("photo.jpg").c_str()), 0);
  Error error;
  EXPECT_FALSE(createPlaceholder(path("photo.jpg"), &error).has_value());
  EXPECT_TRUE(error.pathTaken());
  EXPECT_FALSE(pathExists(path("target")));
}

// The volume facts of a file system held in memory, where there is one.
TEST_F(FsTest, VolumeFactsTellAMemoryVolume) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  testing::TempDir shm{"qm-fs", "/dev/shm"};
  std::optional<VolumeFacts> found = volumeFactsOf(shm.path());
  ASSERT_TRUE(found.has_value());
  VolumeFacts facts = *found;
  if (!facts.inMemory) GTEST_SKIP() << "/dev/shm is not held in memory here";
  EXPECT_FALSE(facts.wholeFlushReachesDrive);
  EXPECT_FALSE(facts.windowsNames);
  EXPECT_EQ(facts.firstPublishWay, PublishWay::exclusiveRename);
#ifdef __linux__
  // tmpfs compares names as they are, outside a folder marked otherwise.
  EXPECT_FALSE(facts.foldsNames);
#else
  EXPECT_TRUE(facts.foldsNames);
#endif
  EXPECT_FALSE(volumeFactsOf(path("missing")).has_value());
  setSyncFaultsForTesting(std::chrono::milliseconds(0), EIO);
  EXPECT_FALSE(volumeFactsOf(shm.path())->inMemory);  // flushes are tested there then
  setSyncFaultsForTesting(std::chrono::milliseconds(0));
}

#ifdef __linux__
// The machine's unwritten data is read (a file written and not flushed
// counts in it, unless the system wrote it out meanwhile).
TEST_F(FsTest, UnwrittenDataOfTheMachineIsKnownOnLinux) {
  EXPECT_TRUE(unwrittenBytesOnMachine().has_value());
}
#endif

// A plain fsync where the volume refuses the full flush: the data is
// flushed and the replacement made as with the system's own call.
TEST_F(FsTest, DurableWritesFallBackToFsync) {
  usePortableFallbacksForTesting(false, true);
  WritableFile file = WritableFile::createExclusive(path("f"));
  ASSERT_TRUE(file.isOpen());
  EXPECT_TRUE(file.writeAll("data", 4));
  EXPECT_TRUE(file.syncData());
  EXPECT_TRUE(file.close());
  EXPECT_TRUE(atomicReplace(path("g"), "new", /*durable=*/true));
  usePortableFallbacksForTesting(false, false);
  EXPECT_EQ(read(path("f")), "data");
  EXPECT_EQ(read(path("g")), "new");
  EXPECT_FALSE(file.syncData());  // closed: a failure, not a silent success
}

TEST_F(FsTest, ExclusiveCreationLeavesEveryExistingEntryAlone) {
  write(path("victim"), "keep");
  ASSERT_EQ(symlink(path("victim").c_str(), path("x.part").c_str()), 0);
  ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  for (const char* taken : {"x.part", "dangling", "victim"}) {
    errno = 0;
    EXPECT_FALSE(WritableFile::createExclusive(path(taken)).isOpen()) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  EXPECT_EQ(read(path("victim")), "keep");
  EXPECT_FALSE(pathExists(path("missing")));
}

TEST_F(FsTest, IdentityTellsTheCreatedFileFromOneThatTookItsPlace) {
  WritableFile f = WritableFile::createExclusive(path("t.part"));
  ASSERT_TRUE(f.isOpen());
  std::optional<FileIdentity> mine = f.identity();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(identityAt(path("t.part")), mine);

  // Another program moves a file of its own over the path.
  write(path("other"), "theirs");
  ASSERT_EQ(rename(path("other").c_str(), path("t.part").c_str()), 0);
  EXPECT_NE(identityAt(path("t.part")), mine);
  EXPECT_FALSE(removeIfSameFile(path("t.part"), *mine));
  EXPECT_EQ(read(path("t.part")), "theirs");

  WritableFile g = WritableFile::createExclusive(path("u.part"));
  ASSERT_TRUE(removeIfSameFile(path("u.part"), *g.identity()));
  EXPECT_FALSE(pathExists(path("u.part")));
  EXPECT_TRUE(removeIfSameFile(path("u.part"), *mine));  // gone is success
  EXPECT_FALSE(identityAt(path("u.part")).has_value());
}

TEST_F(FsTest, AppendAddsToTheEndAndRefusesLinks) {
  {
    WritableFile f = WritableFile::openAppend(path("log"));
    ASSERT_TRUE(f.writeAll("one\n", 4));
  }
  {
    WritableFile f = WritableFile::openAppend(path("log"));
    ASSERT_TRUE(f.writeAll("two\n", 4));
  }
  EXPECT_EQ(read(path("log")), "one\ntwo\n");
  ASSERT_EQ(symlink(path("log").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(WritableFile::openAppend(path("link")).isOpen());
}

TEST_F(FsTest, AppendWholeTakesBackAWriteThatStopsPartWay) {
  ASSERT_TRUE(appendWhole(path("tsv"), "a\tb\n"));
  // A file-size limit just past the end makes the next write stop after a
  // few bytes, as a full disk does.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool appended = appendWhole(path("tsv"), "c\td\te\tf\n");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(appended);
  EXPECT_EQ(read(path("tsv")), "a\tb\n");
  ASSERT_TRUE(appendWhole(path("tsv"), "g\n"));
  EXPECT_EQ(read(path("tsv")), "a\tb\ng\n");
  ASSERT_EQ(symlink(path("tsv").c_str(), path("tlink").c_str()), 0);
  EXPECT_FALSE(appendWhole(path("tlink"), "x\n"));
}

// Links planted at a side file's name: never read through, never appended
// to, and named for what they are.
TEST_F(FsTest, LinksAreNeitherReadNorAppendedTo) {
  write(path("outside"), "data\n");
  ASSERT_EQ(symlink(path("outside").c_str(), path("sym").c_str()), 0);
  ASSERT_EQ(link(path("outside").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  write(path("own"), "mine\n");
  struct Case {
    const char* name;
    std::string problem;
  } cases[] = {{"sym", "is a symbolic link"}, {"hard", "has 2 links"},
               {"dir", "is not a regular file"}, {"own", ""}, {"absent", ""}};
  for (const Case& c : cases) EXPECT_EQ(notSoleRegularFile(path(c.name)), c.problem) << c.name;
  EXPECT_FALSE(readFile(path("sym")));
  EXPECT_FALSE(readFile(path("hard")));
  EXPECT_EQ(readFile(path("own")), "mine\n");
  EXPECT_FALSE(appendWhole(path("hard"), "x\n"));
  EXPECT_EQ(read(path("outside")), "data\n");
  EXPECT_TRUE(appendWhole(path("own"), "x\n"));
}

TEST(FsPaths, JoinParentAndAbsolute) {
  EXPECT_EQ(join("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(join("/", "c"), "/c");
  EXPECT_EQ(parentDirectory("/a/b/c"), "/a/b");
  EXPECT_EQ(lastComponent("/a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(lastComponent("c.jpg"), "c.jpg");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(absolutePath("photos"), std::string(cwd) + "/photos");
  EXPECT_EQ(absolutePath("/x/y/"), "/x/y");
  EXPECT_EQ(absolutePath("link/../out//"), std::string(cwd) + "/link/../out");
  EXPECT_EQ(absolutePath("/"), "/");
}

}  // namespace
}  // namespace qm::fs
