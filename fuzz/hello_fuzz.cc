// Feeds arbitrary hello payloads to the session greeting.
//
// Checks: the connection's directory is the output folder or a folder
// directly inside it; nothing is created outside the output folder; the only
// reply ever sent is the one state request, followed by the receipts event
// exactly when the hello turned receipts on (which a payload whose JSON has
// no "receipts" member never does).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "exchange/hello.h"
#include "platform/fs.h"
#include "protocol/conn_state.h"
#include "protocol/frame.h"
#include "protocol/receipt.h"
#include "receiver/state.h"
#include "sandbox.h"
#include "testing/fake_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::fuzz::resetSandbox();
  const std::string& folder = qm::fuzz::sandboxFolder();
  asio::io_context io;
  auto conn = std::make_shared<qm::testing::FakeConnection>(io);
  auto state = std::make_shared<qm::ConnState>(folder + "/previous");

  qm::handleHello(qm::fuzz::process().exchange, conn, state, qm::Bytes(data, data + size));
  io.run();

  const std::string& dir = state->dir;
  if (dir != folder && dir != folder + "/previous") {
    if (qm::fs::parentDirectory(dir) != folder) qm::fuzz::fail("dir outside the folder: " + dir);
    std::string_view last = std::string_view(dir).substr(folder.size() + 1);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != last.npos)
      qm::fuzz::fail("dir is not a plain subfolder: " + dir);
  }
  static const qm::Bytes reply = qm::encodeFrame(
      static_cast<uint8_t>(qm::MessageType::command),
      qm::testing::toBytes(R"({"cmd":"requestState"})"));
  static const qm::Bytes receiptsOn = qm::encodeFrame(
      static_cast<uint8_t>(qm::MessageType::receipt),
      qm::testing::toBytes(std::string(qm::kReceiptsOnEvent)));
  const auto& sent = conn->sent();
  const size_t expected = sent.empty() ? 0 : (state->receipts ? 2 : 1);
  if (sent.size() != expected || (!sent.empty() && sent[0] != reply) ||
      (sent.size() == 2 && sent[1] != receiptsOn))
    qm::fuzz::fail("unexpected reply to a hello");
  if (state->receipts &&
      std::string_view(reinterpret_cast<const char*>(data), size).find("receipts") ==
          std::string_view::npos &&
      std::string_view(reinterpret_cast<const char*>(data), size).find('\\') ==
          std::string_view::npos)
    qm::fuzz::fail("receipts turned on by a hello that does not name them");
  qm::fuzz::process().exchange.activeConn.reset();
  if (conn.use_count() != 1) qm::fuzz::fail("the hello kept its connection");
  qm::fuzz::checkContained();
  return 0;
}
