// Live frames and state documents: read from the connection into a new
// temporary file, handed over only when whole; the file then holds exactly
// the payload.

#include "exchange/live.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "exchange/output_folder_test.h"
#include "platform/worker_pool.h"
#include "testing/fake_connection.h"

namespace qm {
namespace {

using testing::FakeConnection;
using testing::toBytes;

class LiveTest : public testing::OutputFolderTest {
 protected:
  // Streams `length` bytes of what `conn` delivers into a replacement of
  // the live frame file and puts it in place when whole; true when it was.
  bool receive(const std::shared_ptr<FakeConnection>& conn, int64_t length) {
    bool whole = false;
    receiveSideFrame(ex(), conn, length, ex().liveFrameFile,
                     [&](SideFiles::Replacement r) {
                       whole = r != nullptr;
                       if (r) ex().sideFiles->putInPlace(ex().liveFrameFile, r);
                     });
    io_.run();
    io_.restart();
    return whole;
  }
  std::shared_ptr<FakeConnection> conn() { return std::make_shared<FakeConnection>(io_); }

  asio::io_context io_;
};

// On the loop and on workers alike: a whole payload replaces the file byte
// for byte (also a shorter or an empty one); a cut-off one leaves the
// previous file and no temporary.
TEST_F(LiveTest, TheFileHoldsExactlyTheLatestWholePayload) {
  WorkerPool workers(io_, 2, 8);
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &workers}) {
    SCOPED_TRACE(pool ? "workers" : "loop");
    useFolder(folder());
    ex().sideFiles = std::make_unique<SideFiles>(pool, fs::systemSideFileSteps());
    const std::string binary("\xFF\xD8\0\r\n\x1A not a jpeg", 14);
    auto c = conn();
    c->pieces(toBytes(binary), 3);
    EXPECT_TRUE(receive(c, static_cast<int64_t>(binary.size())));
    EXPECT_EQ(read(ex().liveFrameFile), binary);
    c = conn();
    c->piece("ab");
    EXPECT_TRUE(receive(c, 2));
    EXPECT_EQ(read(ex().liveFrameFile), "ab");
    c = conn();
    c->piece("xyz").endOfStream();
    EXPECT_FALSE(receive(c, 10));
    EXPECT_EQ(read(ex().liveFrameFile), "ab");
    EXPECT_TRUE(receive(conn(), 0));
    EXPECT_EQ(read(ex().liveFrameFile), "");
    EXPECT_EQ(entries(), (std::vector<std::string>{kLiveFrameFileName}));
    std::filesystem::remove(ex().liveFrameFile);
  }
}

// Without a folder there is no file to write into: the payload is still
// read to its end, so the stream stays on its frames.
TEST_F(LiveTest, MissingOutputFolderConsumesThePayload) {
  useFolder(path("gone"));
  auto c = conn();
  c->piece("12345").endWhenDrained(false);
  EXPECT_FALSE(receive(c, 5));
  EXPECT_EQ(c->receiveMaximums(), (std::vector<size_t>{5}));
  EXPECT_FALSE(std::filesystem::exists(path("gone")));
}

}  // namespace
}  // namespace qm
