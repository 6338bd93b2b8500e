// The side files' writes: only flushed content is moved into place, the
// latest replacement of a file wins, appends are grouped yet each caller
// hears of its own, and a volume that refuses appends gets the line through
// a rewrite.

#include "exchange/side_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/worker_pool.h"
#include "testing/side_file_steps.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using Steps = std::vector<std::string>;

class SideFilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return fs::join(tmp_.path(), name); }
  static std::string read(const std::string& p) { return fs::readFile(p).value_or("<none>"); }
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(tmp_.path()), {}));
  }
  // Runs the loop until `done` holds (bounded).
  void runUntil(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done());
  }

  testing::TempDir tmp_{"qm-side"};
  testing::WrappedSteps steps_;
};

TEST(ReplaceWay, EachVolumeGetsWhatKeepsTheOldOrTheNewContent) {
  struct Case {
    fs::ReplaceFacts facts;
    fs::ReplaceWay way;
  } cases[] = {
      // {inMemory, renameOrdersData, targetExists}
      {{true, false, false}, {.flush = false, .plainRename = false}},
      {{true, false, true}, {.flush = false, .plainRename = false}},
      {{false, false, false}, {.flush = true, .plainRename = false}},
      {{false, false, true}, {.flush = true, .plainRename = false}},
      // A first version has no file to be renamed over: nothing orders it.
      {{false, true, false}, {.flush = true, .plainRename = false}},
      {{false, true, true}, {.flush = false, .plainRename = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs::replaceWayFor(c.facts), c.way)
        << c.facts.inMemory << c.facts.renameOrdersData << c.facts.targetExists;
  }
}

// Both ways a file is replaced (bytes handed over, or a file streamed into
// beforehand) flush the new content before moving it in; a failed flush
// leaves the old content and no temporary file.
TEST_F(SideFilesTest, OnlyFlushedContentIsMovedIntoPlace) {
  SideFiles files(nullptr, steps_);
  const std::string target = path("s.json");
  std::ofstream(target) << "old";
  auto streamed = [&](const std::string& content, bool& ok) {
    files.begin(target, [&](SideFiles::Replacement r) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->file()->writeAll(content.data(), content.size()));
      files.putInPlace(target, r, [&](bool done) { ok = done; });
    });
  };
  auto handed = [&](const std::string& content, bool& ok) {
    files.replace(target, content, false, [&](bool done) { ok = done; });
  };
  struct Case {
    const char* way;
    std::function<void(const std::string&, bool&)> replace;
    Steps expected;
  } cases[] = {
      {"streamed", streamed, {"begin s.json", "flush", "rename s.json = new"}},
      {"handed over", handed, {"begin s.json", "write new", "flush", "rename s.json = new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    std::ofstream(target) << "old";
    steps_.forgetSteps();
    bool ok = false;
    c.replace("new", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(steps_.steps(), c.expected);
    EXPECT_EQ(read(target), "new");

    std::ofstream(target) << "old";
    steps_.failFlushes(true);
    ok = true;
    c.replace("lost", ok);
    steps_.failFlushes(false);
    EXPECT_FALSE(ok);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), 1u);  // no temporary left

    // Where the volume writes the data before a rename over a file takes
    // effect, a plain rename does it without a flush.
    steps_.forgetSteps();
    steps_.orderRenames(true);
    c.replace("newer", ok);
    steps_.orderRenames(false);
    EXPECT_TRUE(ok);
    const Steps ordered = steps_.steps();
    EXPECT_EQ(ordered.back(), "plain rename s.json = newer");
    EXPECT_EQ(std::count(ordered.begin(), ordered.end(), "flush"), 0);
    EXPECT_EQ(read(target), "newer");
  }
}

// A cleaner that deletes temporary files costs no version. Where the
// volume has unnamed files there is nothing to see or delete until the
// move; a named one that is deleted has its content copied from the open
// file into a new temporary file, which is flushed and moved in instead.
TEST_F(SideFilesTest, ADeletedTemporaryFileLosesNoVersion) {
  SideFiles files(nullptr, steps_);
  const std::string target = path("live.jpg");
  struct Case {
    bool named;
    Steps expected;
  } cases[] = {
      {false, {"begin live.jpg", "flush", "rename live.jpg = frame"}},
      {true,
       {"begin live.jpg", "flush", "begin live.jpg", "write frame", "flush",
        "rename live.jpg = frame"}},
  };
  const bool unnamedHere = fs::WritableFile::createUnnamedIn(tmp_.path()).isOpen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named ? "named" : "unnamed where the volume has them");
#ifdef _WIN32
    // Windows keeps a deleted file's name until its last handle is closed,
    // and refuses to move it meanwhile: the copy into a new temporary file
    // is not made there yet.
    if (c.named || !unnamedHere) continue;
#endif
    steps_.forgetSteps();
    steps_.nameTemporaries(c.named);
    std::filesystem::remove(target);
    bool ok = false;
    files.begin(target, [&](SideFiles::Replacement r) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->file()->writeAll("frame", 5));
      for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        std::filesystem::remove(e.path());  // the cleaner
      files.putInPlace(target, r, [&](bool done) { ok = done; });
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(read(target), "frame");
    // A volume without unnamed files always takes the named way.
    EXPECT_EQ(steps_.steps(), c.named || !unnamedHere ? cases[1].expected : c.expected);
    EXPECT_EQ(entries(), 1u);
  }
}

// While one version is being flushed, versions asked for later wait; each
// newer one replaces the one waiting (whose temporary file goes), so the
// file ends with the latest and nothing piles up.
TEST_F(SideFilesTest, LatestReplacementWinsAndNothingQueuesUp) {
  asio::io_context io;
  WorkerPool workers(io, 2, 8);
  SideFiles files(&workers, steps_);
  const std::string target = path("live.jpg");
  steps_.holdFlushes(true);
  std::vector<std::pair<std::string, bool>> outcomes;
  size_t begun = 0;
  auto ask = [&](const std::string& content) {
    files.begin(target, [&, content](SideFiles::Replacement r) {
      ++begun;
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->file()->writeAll(content.data(), content.size()));
      files.putInPlace(target, r, [&, content](bool ok) { outcomes.emplace_back(content, ok); });
    });
  };
  ask("1");
  runUntil(io, [&] { return begun == 1; });
  ASSERT_TRUE(steps_.waitForHeldFlushes(1));
  for (size_t later : {2, 3, 4}) {
    ask(std::to_string(later));
    runUntil(io, [&] { return begun == later; });
  }
  // 2 and 3 gave way to 4 as soon as it came; 1 is still being flushed.
  runUntil(io, [&] { return outcomes.size() == 2; });
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{{"2", false}, {"3", false}}));
  steps_.holdFlushes(false);
  runUntil(io, [&] { return outcomes.size() == 4; });
  EXPECT_EQ(outcomes[2], std::make_pair(std::string("1"), true));
  EXPECT_EQ(outcomes[3], std::make_pair(std::string("4"), true));
  EXPECT_EQ(read(target), "4");
  runUntil(io, [&] { return entries() == 1; });  // every temporary file gone
}

// On a memory volume no step waits for a drive: once a replacement turned
// out to be there, the steps run at once on the loop; on a disk they stay
// with the workers.
TEST_F(SideFilesTest, StepsRunOnTheLoopOnlyOnAMemoryVolume) {
  std::optional<testing::TempDir> shm;
  std::vector<std::pair<std::string, bool>> folders = {{tmp_.path(), false}};
  if (std::filesystem::is_directory("/dev/shm") &&
      fs::WritableFile::createUnnamedIn("/dev/shm").isOnMemoryVolume())
    folders.emplace_back(shm.emplace("qm-side", "/dev/shm").path(), true);
  for (const auto& [folder, inMemory] : folders) {
    SCOPED_TRACE(folder);
    asio::io_context io;
    WorkerPool workers(io, 1, 4);
    SideFiles files(&workers, fs::systemSideFileSteps());
    const std::string target = fs::join(folder, "live.jpg");
    for (int i = 0; i < 2; ++i) {
      bool made = false;
      files.begin(target, [&](SideFiles::Replacement r) {
        made = true;
        ASSERT_TRUE(r);
        files.putInPlace(target, r);
      });
      // The first one always goes to a worker: the volume is not known yet.
      EXPECT_EQ(made, i == 1 && inMemory) << i;
      runUntil(io, [&] { return made; });
      io.run();
      io.restart();
    }
    EXPECT_EQ(files.workers() == nullptr, inMemory);
  }
}

// Lines asked for while an append is being flushed go out together in the
// next write, with one flush; each caller hears in its own order, after its
// line is on the drive.
TEST_F(SideFilesTest, AppendsAskedMeanwhileShareTheNextWrite) {
  asio::io_context io;
  WorkerPool workers(io, 2, 8);
  SideFiles files(&workers, steps_);
  const std::string cull = path("cull.tsv");
  std::vector<std::string> heard;
  auto ask = [&](const std::string& line) {
    files.append(cull, line, [&, line](const fs::AppendOutcome& o) {
      EXPECT_TRUE(o.stored) << o.problem;
      heard.push_back(line);
    });
  };
  steps_.holdFlushes(true);
  ask("a\n");
  ASSERT_TRUE(steps_.waitForHeldFlushes(1));
  ask("b\n");
  ask("c\n");
  io.poll();
  EXPECT_TRUE(heard.empty());  // nothing is reported before its flush
  steps_.holdFlushes(false);
  runUntil(io, [&] { return heard.size() == 3; });
  EXPECT_EQ(heard, (Steps{"a\n", "b\n", "c\n"}));
  EXPECT_EQ(read(cull), "a\nb\nc\n");
  // The first append created the file: its folder is flushed too.
  EXPECT_EQ(steps_.steps(), (Steps{"append a\n", "flush folder", "append b\nc\n"}));
}

// A volume that refuses appends gets the line by a rewrite of the whole
// file, flushed before it is moved in and the folder flushed after; when
// even that fails the reason says so and the file keeps its lines.
TEST_F(SideFilesTest, RefusedAppendRewritesTheFileThroughAReplacement) {
  SideFiles files(nullptr, steps_);
  const std::string cull = path("cull.tsv");
  std::ofstream(cull, std::ios::binary) << "a\n";
  steps_.refuseAppends(true);
  fs::AppendOutcome outcome;
  files.append(cull, "b\n", [&](const fs::AppendOutcome& o) { outcome = o; });
  EXPECT_TRUE(outcome.stored) << outcome.problem;
  EXPECT_TRUE(outcome.rewritten);
  EXPECT_EQ(read(cull), "a\nb\n");
  EXPECT_EQ(steps_.steps(), (Steps{"append refused", "read cull.tsv", "begin cull.tsv",
                                   "write a\nb\n", "flush", "rename cull.tsv = a\nb\n",
                                   "flush folder"}));

  steps_.failFlushes(true);
  files.append(cull, "c\n", [&](const fs::AppendOutcome& o) { outcome = o; });
  EXPECT_FALSE(outcome.stored);
  EXPECT_EQ(outcome.problem,
            "appends refused (Operation not permitted) and rewriting failed: Input/output error");
  EXPECT_EQ(read(cull), "a\nb\n");
  EXPECT_EQ(entries(), 1u);
}

// Other failures are not retried by a rewrite; the reason names the entry
// when it is not a file the receiver appends to.
TEST_F(SideFilesTest, AppendFailureReasons) {
  SideFiles files(nullptr, fs::systemSideFileSteps());
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string problem;
  } cases[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is not a regular file"},
      {"a symbolic link",
       [this](const std::string& p) {
         std::error_code ec;  // not every system lets this user make one
         std::filesystem::create_symlink(path("elsewhere"), p, ec);
       },
       "is a symbolic link"},
      {"a missing folder", [](const std::string&) {}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string cull = std::string(c.what) == "a missing folder"
                                 ? path("gone/cull.tsv")
                                 : path(std::string("cull-") + c.what);
    c.plant(cull);
    if (std::string(c.what) == "a symbolic link" && !std::filesystem::is_symlink(cull)) continue;
    fs::AppendOutcome outcome;
    files.append(cull, "x\n", [&](const fs::AppendOutcome& o) { outcome = o; });
    EXPECT_FALSE(outcome.stored) << c.what;
    EXPECT_FALSE(outcome.rewritten) << c.what;
    EXPECT_EQ(outcome.problem, c.problem) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
}

}  // namespace
}  // namespace qm
