// Exact-length receive chains against a scripted connection: pieces of any
// size, the stream's end or an error arriving together with the last bytes.

#include "protocol/recv.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/worker_pool.h"
#include "testing/fake_connection.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using testing::FakeConnection;
using testing::toBytes;

class RecvTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> conn() { return std::make_shared<FakeConnection>(io_); }

  std::optional<Bytes> exactly(const std::shared_ptr<FakeConnection>& c, int64_t n) {
    std::optional<Bytes> result;
    bool done = false;
    recvExactly(c, n, [&](std::optional<Bytes> b) {
      result = std::move(b);
      done = true;
    });
    io_.run();
    io_.restart();
    EXPECT_TRUE(done);
    return result;
  }

  asio::io_context io_;
};

TEST_F(RecvTest, GathersAHeaderSplitThreePlusFive) {
  auto c = conn();
  c->piece("QMx").piece("12345").piece("next");
  auto got = exactly(c, 8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toBytes("QMx12345"));
  // Never asks for more than is missing, so nothing of the next frame is read.
  EXPECT_EQ(c->receiveMaximums(), (std::vector<size_t>{8, 5}));
}

TEST_F(RecvTest, LastBytesWithEndOfStreamStillComplete) {
  auto c = conn();
  c->piece("QMx1").endOfStream(toBytes("2345"));
  auto got = exactly(c, 8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toBytes("QMx12345"));
}

TEST_F(RecvTest, EndOrErrorBeforeAllBytesGivesNothing) {
  auto closed = conn();
  closed->piece("12345").endOfStream();
  EXPECT_FALSE(exactly(closed, 8));

  auto failed = conn();
  failed->piece("123").error("reset", toBytes("45"));
  EXPECT_FALSE(exactly(failed, 8));
}

TEST_F(RecvTest, ZeroLengthCompletesAtOnceWithoutReceiving) {
  auto c = conn();
  bool called = false;
  recvExactly(c, 0, [&](std::optional<Bytes> b) {
    called = true;
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->empty());
  });
  EXPECT_TRUE(called);  // synchronously
  EXPECT_TRUE(c->receiveMaximums().empty());
}

// A temporary file that recvToFile writes into, on the loop or (parameter
// true) through recvToFileByWorkers; both must behave alike.
class RecvToFileTest : public RecvTest, public ::testing::WithParamInterface<bool> {
 protected:
  WorkerPool writers_{io_, 2, 4};
  WorkerPool hashers_{io_, 2, 4};

  testing::TempDir dir_{"qm-recv"};
  const std::string path_ = fs::join(dir_.path(), "f.part");

  // ok, received, and why the write failed (empty when it did not).
  std::tuple<bool, int64_t, std::string> toFile(const std::shared_ptr<FakeConnection>& c,
                                                int64_t n,
                                                std::shared_ptr<ContentDigest> digest = nullptr) {
    auto file = std::make_shared<fs::WritableFile>(fs::WritableFile::createExclusive(path_));
    std::tuple<bool, int64_t, std::string> result{false, -1, "not called"};
    auto done = [&, file](bool ok, int64_t received, const fs::Error& writeError) {
      file->close();
      result = {ok, received, writeError.text()};
    };
    if (GetParam()) {
      recvToFileByWorkers(c, n, file, writers_, done, digest);
    } else {
      recvToFile(c, n, file, done, 0, digest);
    }
    io_.run();
    io_.restart();
    return result;
  }

  std::string contents() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

};

TEST_P(RecvToFileTest, StreamsInChunksOfAtMostTheLimit) {
  Bytes content(2 * kChunkLimit + 100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  auto c = conn();
  c->piece(content).piece("after");
  auto [ok, received, writeError] = toFile(c, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(writeError, "");
  EXPECT_EQ(received, static_cast<int64_t>(content.size()));
  EXPECT_EQ(c->receiveMaximums(), (std::vector<size_t>{262144, 262144, 100}));
  EXPECT_EQ(contents(), std::string(content.begin(), content.end()));
}

TEST_P(RecvToFileTest, DigestCoversExactlyTheBytesWrittenInOrder) {
  // Pieces that fall on no block boundary, more receives' worth than the
  // hashes may fall behind, and the next frame's bytes right behind the
  // content; hashed by the writer and behind the writes.
  Bytes content(6 * kChunkLimit + 12345);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  for (WorkerPool* hashers : {static_cast<WorkerPool*>(nullptr), &hashers_}) {
    SCOPED_TRACE(hashers ? "behind the writes" : "by the writer");
    std::filesystem::remove(path_);
    auto c = conn();
    c->piece(Bytes(content.begin(), content.begin() + 7))
        .pieces(Bytes(content.begin() + 7, content.end()), 70001)
        .piece("QM");
    auto digest = std::make_shared<ContentDigest>(hashers);
    auto [ok, received, writeError] = toFile(c, static_cast<int64_t>(content.size()), digest);
    ASSERT_TRUE(ok);
    bool hashed = false;
    digest->whenHashed([&] { hashed = true; });
    io_.run();
    io_.restart();
    EXPECT_TRUE(hashed);
    Sha256 whole;
    std::string stored = contents();
    whole.update(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_EQ(digest->finish(), whole.finish());
    std::optional<Bytes> rest = exactly(c, 2);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, toBytes("QM"));
  }
}

TEST_P(RecvToFileTest, CloseMidwayReportsWhatWasWritten) {
  auto c = conn();
  c->piece(Bytes(100, 'x')).endOfStream();
  auto [ok, received, writeError] = toFile(c, 500);
  EXPECT_FALSE(ok);
  EXPECT_EQ(received, 100);
  EXPECT_EQ(writeError, "");  // the stream ended: not a local failure
  EXPECT_EQ(contents(), std::string(100, 'x'));
}

TEST_P(RecvToFileTest, FailedWriteStillConsumesTheContent) {
  // Every write fails as on a full disk.
  fs::setFileSizeLimitForTesting(0);
  auto c = conn();
  c->piece(Bytes(100, 'y')).piece(Bytes(200, 'y')).piece("QM");
  auto [ok, received, writeError] = toFile(c, 300);
  fs::setFileSizeLimitForTesting(std::nullopt);
  EXPECT_FALSE(ok);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(writeError, std::strerror(ENOSPC));
  // Exactly the content was read: the next frame's bytes are untouched.
  std::optional<Bytes> rest = exactly(c, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, toBytes("QM"));
}

INSTANTIATE_TEST_SUITE_P(OnTheLoopAndByWorkers, RecvToFileTest, ::testing::Bool());

}  // namespace
}  // namespace qm
