// The message reader against a scripted connection: which bytes it reads,
// where its chain ends, and that it never reads past a frame it stops at.

#include "receiver/message_reader.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "platform/fs.h"
#include "platform/worker_pool.h"
#include "protocol/recv.h"
#include "receiver/lifecycle.h"
#include "receiver/state.h"
#include "testing/fake_connection.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using testing::FakeConnection;
using testing::toBytes;

Bytes frameOf(uint8_t type, const Bytes& payload) { return encodeFrame(type, payload); }

Bytes headerOf(uint8_t type, uint32_t length) {
  Bytes h = encodeFrame(type, {});
  auto len = leBytes(length);
  std::copy(len.begin(), len.end(), h.begin() + 4);
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class MessageReaderTest : public ::testing::Test {
 protected:
  // Handlers that store anything find no folder: only the reading shows.
  void SetUp() override { process_.ingest.mainLoop = &io_; }

  // Runs a chain over `stream` split into pieces of `pieceSize`; the fake
  // leaves the receive pending when its script is drained (a silent peer).
  std::shared_ptr<FakeConnection> run(const Bytes& stream, size_t pieceSize) {
    auto c = fake();
    c->pieces(stream, pieceSize).endWhenDrained(false);
    readMessage(process_, c, std::make_shared<ConnState>("/nonexistent-qm-dir"));
    io_.run();
    io_.restart();
    return c;
  }

  std::shared_ptr<FakeConnection> fake() {
    return fakes_.emplace_back(std::make_shared<FakeConnection>(io_));
  }

  // A chain waiting on a silent peer holds its connection, as a real one
  // does until it is cancelled: cancel, so the chains end and nothing leaks.
  void TearDown() override {
    for (auto& c : fakes_) c->cancel();
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  ProcessState process_{"/nonexistent-qm-dir", "test", ""};
  std::vector<std::shared_ptr<FakeConnection>> fakes_;
};

// Frames without a handler are read whole and dropped; reading goes on.
TEST_F(MessageReaderTest, SkipsUnhandledTypesAndKeepsReading) {
  Bytes stream = cat({frameOf(4, Bytes(10, 'a')), frameOf(6, toBytes("{\"cmd\":1}")),
                      frameOf(200, toBytes("xyz")), frameOf(0, {})});
  for (size_t pieceSize : {size_t{1}, size_t{3}, stream.size()}) {
    auto c = run(stream, pieceSize);
    // Everything was consumed and the chain waits for the next header.
    EXPECT_TRUE(c->receivePending()) << pieceSize;
    EXPECT_EQ(c->receiveMaximums().back(), 8u) << pieceSize;
  }
}

TEST_F(MessageReaderTest, NeverAsksForMoreThanTheMissingBytes) {
  auto c = run(cat({frameOf(4, Bytes(10, 'a'))}), 64);
  EXPECT_EQ(c->receiveMaximums(), (std::vector<size_t>{8, 10, 8}));
}

// A bad header ends the chain in silence: nothing more is read, nothing is
// sent and the connection is not cancelled.
TEST_F(MessageReaderTest, BadHeaderEndsTheChain) {
  const Bytes bad[] = {
      {'Q', 'M', 2, 4, 0, 0, 0, 0},  // version 2
      {'M', 'Q', 1, 4, 0, 0, 0, 0},  // magic swapped
  };
  for (const Bytes& header : bad) {
    Bytes stream = cat({frameOf(4, toBytes("ok")), header, frameOf(4, {})});
    auto c = run(stream, stream.size());
    EXPECT_FALSE(c->receivePending());
    EXPECT_EQ(c->receiveMaximums(), (std::vector<size_t>{8, 2, 8}));
    EXPECT_TRUE(c->sent().empty());
    EXPECT_FALSE(c->cancelled());
  }
}

TEST_F(MessageReaderTest, EndOfStreamInsideHeaderOrPayloadEndsTheChain) {
  for (const Bytes& stream : {Bytes{'Q', 'M', 1, 4, 9, 0}, cat({headerOf(5, 100), Bytes(40, 'j')})}) {
    auto c = std::make_shared<FakeConnection>(io_);
    c->piece(stream).endOfStream();
    readMessage(process_, c, std::make_shared<ConnState>("/nonexistent-qm-dir"));
    io_.run();
    io_.restart();
    EXPECT_FALSE(c->receivePending());
    EXPECT_FALSE(c->cancelled());
  }
}

// A huge declared non-file length is consumed in bounded receives and the
// next frame is read normally, so memory never follows the declared length.
TEST_F(MessageReaderTest, OversizedPayloadIsDiscardedInBoundedChunks) {
  const uint32_t declared = 80u * 1024 * 1024;
  auto c = fake();
  c->piece(headerOf(5, declared));
  Bytes chunk(1 << 20, 'z');
  for (uint32_t i = 0; i < declared / chunk.size(); ++i) c->piece(chunk);
  c->piece(frameOf(4, toBytes("after"))).endWhenDrained(false);
  readMessage(process_, c, std::make_shared<ConnState>("/nonexistent-qm-dir"));
  io_.run();
  EXPECT_TRUE(c->receivePending());
  size_t largest = 0;
  for (size_t m : c->receiveMaximums()) largest = std::max(largest, m);
  EXPECT_LE(largest, static_cast<size_t>(kChunkLimit));
  EXPECT_EQ(c->receiveMaximums().back(), 8u);
  EXPECT_EQ(c->receiveMaximums()[c->receiveMaximums().size() - 2], 5u);
}

// Hellos and culls are parsed, so they are gathered only up to a small cap;
// a longer one is read in bounded chunks and dropped like an unknown type,
// and the frame after it is read normally.
TEST_F(MessageReaderTest, ParsedPayloadsOverTheCapAreDiscarded) {
  for (uint8_t type : {uint8_t{2}, uint8_t{3}, uint8_t{4}}) {
    const uint32_t declared = static_cast<uint32_t>(kMaxParsedPayload) + 1;
    auto c = fake();
    c->piece(headerOf(type, declared)).pieces(Bytes(declared, '{'), 1 << 16);
    c->piece(frameOf(4, toBytes("after"))).endWhenDrained(false);
    readMessage(process_, c, std::make_shared<ConnState>("/nonexistent-qm-dir"));
    io_.run();
    io_.restart();
    EXPECT_TRUE(c->receivePending());
    for (size_t m : c->receiveMaximums()) EXPECT_LE(m, static_cast<size_t>(kChunkLimit));
    EXPECT_EQ(c->receiveMaximums().back(), 8u);
    EXPECT_EQ(c->receiveMaximums()[c->receiveMaximums().size() - 2], 5u);
  }
}

// The reader over real photo flushes, held back by an injected delay: a
// cull sent right after its photo must still name the copy that photo was
// stored as, and each connection's lines keep the order of its messages
// while another connection goes on.
TEST(MessageReaderFlushTest, WhileFlushesAreSlowEachConnectionStaysInOrder) {
  testing::TempDir tmp("qm-reader");
  const std::string dir = fs::join(tmp.path(), "out");
  std::filesystem::create_directory(dir);
  asio::io_context io;
  WorkerPool pool(io, 4, 8);
  DirectoryFlushes directoryFlushes(pool);
  ProcessState process(dir, "test", "");
  process.ingest.mainLoop = &io;
  process.ingest.flushPool = &pool;
  process.ingest.directoryFlushes = &directoryFlushes;
  fs::setSyncFaultsForTesting(std::chrono::milliseconds(40));

  auto fileFrame = [](const std::string& name, const std::string& content) {
    Bytes payload = {static_cast<uint8_t>(name.size()), 0};
    payload.insert(payload.end(), name.begin(), name.end());
    payload.insert(payload.end(), content.begin(), content.end());
    return frameOf(static_cast<uint8_t>(MessageType::file), payload);
  };
  auto cullFrame = [](const std::string& name, int rating) {
    return frameOf(static_cast<uint8_t>(MessageType::cull),
                   toBytes("{\"name\": \"" + name + "\", \"rating\": " +
                           std::to_string(rating) + "}"));
  };
  ::testing::internal::CaptureStdout();
  for (const char* who : {"a", "b"}) {
    std::string name = std::string(who) + ".jpg";
    auto conn = std::make_shared<FakeConnection>(io);
    conn->piece(cat({fileFrame(name, std::string(who) + "-first"), cullFrame(name, 1),
                     fileFrame(name, std::string(who) + "-second"), cullFrame(name, 2)}));
    readMessage(process, conn, std::make_shared<ConnState>(dir));
  }
  io.run();
  fs::setSyncFaultsForTesting(std::chrono::milliseconds(0));
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);

  auto readAll = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string tsv = readAll(process.exchange.cullFile);
  for (const std::string who : {"a", "b"}) {
    std::vector<std::string> own;
    for (const std::string& l : lines)
      if (l.find(" " + who + ".jpg") != std::string::npos ||
          l.find(" " + who + "-1.jpg") != std::string::npos)
        own.push_back(l);
    EXPECT_EQ(own, (std::vector<std::string>{
                       "MSG " + who + ".jpg \u2014 waiting 7 bytes",
                       "RECEIVED " + who + ".jpg (7 bytes)",
                       "CULL " + who + ".jpg r=1 pick=0 color=",
                       "MSG " + who + ".jpg \u2014 waiting 8 bytes",
                       "RENAMED " + who + ".jpg \u2192 " + who + "-1.jpg (avoided overwrite)",
                       "RECEIVED " + who + "-1.jpg (8 bytes)",
                       "CULL " + who + ".jpg r=2 pick=0 color="}));
    EXPECT_EQ(readAll(fs::join(dir, who + ".jpg")), who + "-first");
    EXPECT_EQ(readAll(fs::join(dir, who + "-1.jpg")), who + "-second");
    const std::string stored = fs::absolutePath(dir);
    EXPECT_NE(tsv.find("1\t0\t\t" + fs::join(stored, who + ".jpg") + "\n"), std::string::npos)
        << tsv;
    EXPECT_NE(tsv.find("2\t0\t\t" + fs::join(stored, who + "-1.jpg") + "\n"), std::string::npos)
        << tsv;
  }
}

// While every flush is slow, one connection sends more photos of one name
// than may flush at once and a cull, and another sends three photos and
// ends: each connection's photos flush together up to the bound, yet get
// the names a one-by-one run gives them and are announced in the order
// sent; the cull names the last copy, and the end is reported after the
// photos sent before it.
TEST(MessageReaderFlushTest, PhotosOfOneConnectionFlushTogetherYetLogAsIfOneAtATime) {
  testing::TempDir tmp("qm-reader");
  const std::string dir = fs::join(tmp.path(), "out");
  std::filesystem::create_directory(dir);
  asio::io_context io;
  ProcessState process(dir, "test", "");
  process.ingest.mainLoop = &io;
  process.startFlushWorkers(io, 32, 64, 4);
  fs::setSyncFaultsForTesting(std::chrono::milliseconds(150));

  auto photos = [](const std::string& name, int count) {
    Bytes stream;
    for (int i = 0; i < count; ++i) {
      std::string content = "copy " + std::to_string(i);
      Bytes payload = {static_cast<uint8_t>(name.size()), 0};
      payload.insert(payload.end(), name.begin(), name.end());
      payload.insert(payload.end(), content.begin(), content.end());
      stream = cat({stream, frameOf(static_cast<uint8_t>(MessageType::file), payload)});
    }
    return stream;
  };
  const int many = static_cast<int>(kMaxPhotosInFlight) + 2;
  auto a = std::make_shared<FakeConnection>(io);
  a->piece(cat({photos("a.jpg", many),
                frameOf(static_cast<uint8_t>(MessageType::cull),
                        toBytes("{\"name\": \"a.jpg\", \"rating\": 5}"))}))
      .endWhenDrained(false);
  auto b = std::make_shared<FakeConnection>(io);
  b->piece(photos("b.jpg", 3)).endOfStream();
  ::testing::internal::CaptureStdout();
  readMessage(process, a, std::make_shared<ConnState>(dir));
  readMessage(process, b, std::make_shared<ConnState>(dir));
  // The transport reports b's end once its reader meets it, long before the
  // slow flushes are done.
  asio::steady_timer end(io, std::chrono::milliseconds(50));
  end.async_wait([&](const std::error_code&) {
    onConnectionState(process, b, ConnectionState::cancelled, "");
  });
  io.run();
  const fs::DelayedSyncs syncs = fs::delayedSyncsForTesting();
  fs::setSyncFaultsForTesting(std::chrono::milliseconds(0));
  std::istringstream out(::testing::internal::GetCapturedStdout());
  // The photos' flushes ran side by side or were shared: one after the
  // other, each photo would have had one of its own.
  EXPECT_TRUE(syncs.peak > 1 || syncs.all < many + 3) << syncs.all << " flushes, " << syncs.peak;
  std::map<char, std::vector<std::string>> lines;
  for (std::string line; std::getline(out, line);)
    lines[line.find(" a") != std::string::npos ? 'a' : 'b'].push_back(line);
  // Yet each connection's lines read as if its photos came one at a time.
  auto oneByOne = [](const std::string& stem, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
      std::string size = i < 10 ? "6" : "7";
      lines.push_back("MSG " + stem + ".jpg \u2014 waiting " + size + " bytes");
      if (i == 0) {
        lines.push_back("RECEIVED " + stem + ".jpg (6 bytes)");
        continue;
      }
      std::string n = stem + "-" + std::to_string(i) + ".jpg";
      lines.push_back("RENAMED " + stem + ".jpg \u2192 " + n + " (avoided overwrite)");
      lines.push_back("RECEIVED " + n + " (" + size + " bytes)");
    }
    return lines;
  };
  std::vector<std::string> expectedA = oneByOne("a", many);
  expectedA.push_back("CULL a.jpg r=5 pick=0 color=");
  EXPECT_EQ(lines['a'], expectedA);
  std::vector<std::string> expectedB = oneByOne("b", 3);
  expectedB.push_back("CONN CLOSED " + b->endpoint());
  EXPECT_EQ(lines['b'], expectedB);

  auto readAll = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string last = "a-" + std::to_string(many - 1) + ".jpg";
  EXPECT_EQ(readAll(fs::join(dir, "a.jpg")), "copy 0");
  EXPECT_EQ(readAll(fs::join(dir, last)), "copy " + std::to_string(many - 1));
  EXPECT_EQ(readAll(fs::join(dir, "b-2.jpg")), "copy 2");
  EXPECT_NE(readAll(process.exchange.cullFile).find(fs::join(fs::absolutePath(dir), last) + "\n"),
            std::string::npos);
  EXPECT_TRUE(process.ingest.photosPending.empty());
  EXPECT_TRUE(process.ingest.namesBeingPublished.empty());
  a->cancel();
  io.restart();
  io.run();
}

}  // namespace
}  // namespace qm
