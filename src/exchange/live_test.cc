// Live frame and remote state files: always exactly the latest payload.

#include "exchange/live.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <optional>

#include "exchange/output_folder_test.h"
#include "platform/worker_pool.h"
#include "testing/fake_connection.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using testing::toBytes;

class LiveTest : public testing::OutputFolderTest {};

// Writes `payload` through a replacement and commits it, as the reader does
// with a frame that arrived whole.
void replaceWith(fs::FileReplacement r, std::string_view payload) {
  ASSERT_TRUE(r.isOpen());
  ASSERT_TRUE(r.file()->writeAll(payload.data(), payload.size()));
  ASSERT_TRUE(r.commit());
}

TEST_F(LiveTest, EachFileHoldsExactlyTheLatestWholePayload) {
  struct Target {
    fs::FileReplacement (*begin)(Exchange&);
    std::string file;
  } targets[] = {{beginLiveFrame, kLiveFrameFileName},
                 {beginRemoteState, kRemoteStateFileName}};
  const std::string binary("\xFF\xD8\0\r\n\x1A not a jpeg", 14);
  for (const Target& t : targets) {
    replaceWith(t.begin(ex()), binary);
    EXPECT_EQ(read(path(t.file)), binary) << t.file;
    replaceWith(t.begin(ex()), "ab");  // shorter: no tail of the previous payload
    EXPECT_EQ(read(path(t.file)), "ab") << t.file;
    {
      // Cut off part-way: never committed, the previous file stays.
      fs::FileReplacement cut = t.begin(ex());
      ASSERT_TRUE(cut.file()->writeAll("xyz", 3));
    }
    EXPECT_EQ(read(path(t.file)), "ab") << t.file;
    replaceWith(t.begin(ex()), "");
    EXPECT_EQ(read(path(t.file)), "") << t.file;
  }
  // Nothing but the two files: no temporary is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{kLiveFrameFileName, kRemoteStateFileName}));
}

// Entries of `folder` whose names start with `prefix`.
size_t countStartingWith(const std::string& folder, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

bool folderIsInMemory(const std::string& folder) {
  const std::string probe = fs::join(folder, "probe");
  bool inMemory = fs::WritableFile::createExclusive(probe).isOnMemoryVolume();
  fs::removeFile(probe);
  return inMemory;
}

// While frames stream, the next frame's temporary file is made ahead on a
// worker (on a disk only), the next frame uses it, and a stop removes it;
// the file always holds exactly the latest frame.
TEST_F(LiveTest, NextFrameFileIsMadeAheadOnADiskAndRemovedAtTheEnd) {
  std::vector<std::string> folders = {folder()};
  std::optional<testing::TempDir> shm;
  if (std::filesystem::is_directory("/dev/shm"))
    folders.push_back(shm.emplace("qm-live", "/dev/shm").path());
  for (const std::string& dir : folders) {
    SCOPED_TRACE(dir);
    useFolder(dir);
    asio::io_context loop;
    WorkerPool workers(loop, 1, 4);
    ex().workers = &workers;
    const bool ahead = !folderIsInMemory(dir);
    const std::string tmpPrefix = std::string(kLiveFrameFileName) + ".tmp-";
    for (std::string frame : {"first", "second", "third"}) {
      replaceWith(beginLiveFrame(ex()), frame);
      liveFrameCommitted(ex());
      loop.run();  // until the worker's result is in
      loop.restart();
      EXPECT_EQ(read(fs::join(dir, kLiveFrameFileName)), frame);
      EXPECT_EQ(countStartingWith(dir, tmpPrefix), ahead ? 1u : 0u) << frame;
    }
    discardLiveFrameAhead(ex());
    EXPECT_EQ(countStartingWith(dir, tmpPrefix), 0u);
    // Made when its frame arrives once nothing was made ahead.
    replaceWith(beginLiveFrame(ex()), "fourth");
    EXPECT_EQ(read(fs::join(dir, kLiveFrameFileName)), "fourth");
    EXPECT_EQ(countStartingWith(dir, tmpPrefix), 0u);
  }
}

TEST_F(LiveTest, MissingOutputFolderIsIgnored) {
  useFolder(path("gone"));
  EXPECT_FALSE(beginLiveFrame(ex()).isOpen());
  EXPECT_FALSE(beginRemoteState(ex()).isOpen());
  EXPECT_FALSE(std::filesystem::exists(path("gone")));
}

}  // namespace
}  // namespace qm
