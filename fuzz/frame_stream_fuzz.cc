// Drives the whole message reader and every handler with an arbitrary byte
// stream, cut into pieces at arbitrary points, on one or two scripted
// connections into a sandboxed output folder.
//
// Input: 4 control bytes, then the stream.
//   0-1  seed for the piece sizes
//   2    largest piece: 1 + byte (0 means the stream arrives whole)
//   3    bits 0-1: how the stream ends (0 end of stream, 1 error, 2 the peer
//        goes silent and the connection is cancelled); bit 2: the last piece
//        carries the end report with its bytes; bit 3: the stream is split
//        between two connections at the seed's position, read side by side
//
// Checks: no crash, leak or undefined behaviour (sanitizers); nothing is
// created outside the output folder; every read chain ends and lets go of
// its connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "protocol/conn_state.h"
#include "receiver/message_reader.h"
#include "receiver/state.h"
#include "sandbox.h"
#include "testing/fake_connection.h"

namespace {

using qm::Bytes;
using qm::testing::FakeConnection;

struct Control {
  uint32_t seed;
  size_t maxPiece;  // 0: whole
  int ending;
  bool endWithBytes;
  bool twoConnections;
};

Control readControl(const uint8_t* data) {
  Control c;
  c.seed = static_cast<uint32_t>(data[0] | data[1] << 8) * 2654435761u + 1;
  c.maxPiece = data[2] == 0 ? 0 : static_cast<size_t>(data[2]) + 1;
  c.ending = (data[3] & 3) % 3;
  c.endWithBytes = data[3] & 4;
  c.twoConnections = data[3] & 8;
  return c;
}

uint32_t nextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

std::shared_ptr<FakeConnection> scripted(asio::io_context& io, const uint8_t* data,
                                         size_t size, Control& c) {
  auto conn = std::make_shared<FakeConnection>(io);
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < size;) {
    size_t n = c.maxPiece == 0 ? size - at : 1 + nextRandom(c.seed) % c.maxPiece;
    n = std::min(n, size - at);
    pieces.emplace_back(data + at, data + at + n);
    at += n;
  }
  Bytes last;
  if (c.endWithBytes && !pieces.empty()) {
    last = std::move(pieces.back());
    pieces.pop_back();
  }
  for (auto& p : pieces) conn->piece(std::move(p));
  switch (c.ending) {
    case 0:
      conn->endOfStream(std::move(last));
      break;
    case 1:
      conn->error("connection reset", std::move(last));
      break;
    default:
      if (!last.empty()) conn->piece(std::move(last));
      conn->endWhenDrained(false);
      break;
  }
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Control c = readControl(data);
  data += 4;
  size -= 4;
  qm::fuzz::resetSandbox();
  const std::string& folder = qm::fuzz::sandboxFolder();

  asio::io_context io;
  // The file transfer posts the later slices of its searches.
  qm::fuzz::process().ingest.mainLoop = &io;
  size_t split = c.twoConnections && size > 0 ? c.seed % (size + 1) : size;
  std::vector<std::shared_ptr<FakeConnection>> conns;
  conns.push_back(scripted(io, data, split, c));
  if (c.twoConnections) conns.push_back(scripted(io, data + split, size - split, c));
  for (auto& conn : conns)
    qm::readMessage(qm::fuzz::process(), conn, std::make_shared<qm::ConnState>(folder));
  io.run();
  if (c.ending == 2) {
    // A silent peer: its read chain waits until the connection goes away.
    for (auto& conn : conns) conn->cancel();
    io.restart();
    io.run();
  }
  qm::fuzz::process().exchange.activeConn.reset();
  qm::fuzz::process().ingest.mainLoop = nullptr;
  for (auto& conn : conns) {
    if (conn->receivePending()) qm::fuzz::fail("a read chain is still waiting");
    if (conn.use_count() != 1) qm::fuzz::fail("a finished chain still holds its connection");
  }
  qm::fuzz::checkContained();
  return 0;
}
