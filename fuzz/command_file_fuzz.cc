// Feeds arbitrary command-file contents to one tick of the command relay,
// with a device active.
//
// Checks: a non-empty file is taken away and an empty one left in place;
// every frame sent is a command frame whose payload is a JSON object or
// array that stands in the file as it was sent, with no surrounding spaces
// or tabs; nothing is created outside the output folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "exchange/command_relay.h"
#include "platform/fs.h"
#include "protocol/frame.h"
#include "receiver/state.h"
#include "sandbox.h"
#include "testing/fake_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::fuzz::resetSandbox();
  qm::ProcessState& s = qm::fuzz::process();
  std::string_view file(reinterpret_cast<const char*>(data), size);
  if (!qm::fs::atomicReplace(s.exchange.cmdFile, file)) qm::fuzz::fail("cannot write the command file");
  asio::io_context io;
  auto conn = std::make_shared<qm::testing::FakeConnection>(io);
  s.exchange.activeConn = conn;

  qm::pollCommandFile(s.exchange);
  io.run();

  if (qm::fs::pathExists(s.exchange.cmdFile) != (size == 0))
    qm::fuzz::fail(size == 0 ? "the empty command file was taken" : "the command file was kept");
  for (const qm::Bytes& frame : conn->sent()) {
    auto h = qm::decodeFrameHeader(std::span<const uint8_t>(frame).first(
        std::min(frame.size(), qm::kFrameHeaderSize)));
    if (!h || h->type != static_cast<uint8_t>(qm::MessageType::command) ||
        h->length != frame.size() - qm::kFrameHeaderSize)
      qm::fuzz::fail("not one whole command frame");
    std::string_view payload(reinterpret_cast<const char*>(frame.data()) + qm::kFrameHeaderSize,
                             h->length);
    if (payload.empty() || file.find(payload) == file.npos)
      qm::fuzz::fail("payload does not stand in the file");
    for (char edge : {payload.front(), payload.back()})
      if (edge == ' ' || edge == '\t') qm::fuzz::fail("payload not trimmed");
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_array()))
      qm::fuzz::fail("payload is not a JSON object or array");
  }
  s.exchange.activeConn.reset();
  if (conn.use_count() != 1) qm::fuzz::fail("the relay kept its connection");
  qm::fuzz::checkContained();
  return 0;
}
