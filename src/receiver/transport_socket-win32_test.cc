// The Windows socket calls of the transport on real loopback connections:
// the idle probe sees a peer's close and reset but not a quiet peer or one
// whose data waits, and the accept errors that concern one connection pass.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "receiver/transport_socket.h"
#include "testing/wine.h"

namespace qm::transport_socket {
namespace {

struct Pair {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket peer{io};
  asio::ip::tcp::socket ours{io};
  Pair() {
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
};

// Waits a little for the loopback to deliver what the peer did.
bool endedSoon(asio::ip::tcp::socket& s, bool unreadIsUnwanted = false,
               std::error_code* error = nullptr) {
  std::error_code ignored;
  for (int i = 0; i < 100; ++i) {
    if (peerEnded(s, unreadIsUnwanted, error ? error : &ignored)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TransportSocketWin, IdleProbeSeesCloseAndResetButNotQuietOrWaitingData) {
  {
    Pair p;
    applyOptions(p.ours, TcpOptions{});
    std::error_code error;
    EXPECT_FALSE(peerEnded(p.ours, false, &error));
    asio::write(p.peer, asio::buffer("data", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(peerEnded(p.ours, false, &error));  // unread data is not an end
    char buf[4];
    asio::read(p.ours, asio::buffer(buf));
    p.peer.close();
    EXPECT_TRUE(endedSoon(p.ours, false, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(pendingError(p.ours), "");
  }
  {
    Pair p;
    p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();  // a reset
    std::error_code error;
    EXPECT_TRUE(endedSoon(p.ours, false, &error));
    // Wine reports the reset as the end of the stream.
    if (!testing::runningUnderWine()) {
      EXPECT_EQ(error, asio::error::connection_reset);
    }
  }
  {
    // Nobody will read: the data waiting is dropped and the end behind it seen.
    Pair p;
    asio::write(p.peer, asio::buffer(std::string(20000, 'x')));
    p.peer.close();
    EXPECT_TRUE(endedSoon(p.ours, true));
  }
}

TEST(TransportSocketWin, AcceptErrorsOfOneConnectionAreTransient) {
  auto system = [](int code) { return std::error_code(code, asio::error::get_system_category()); };
  EXPECT_TRUE(isTransientAcceptError(asio::error::connection_reset));
  EXPECT_TRUE(isTransientAcceptError(asio::error::no_descriptors));
  EXPECT_TRUE(isTransientAcceptError(system(ERROR_NETNAME_DELETED)));
  EXPECT_TRUE(isTransientAcceptError(system(ERROR_UNEXP_NET_ERR)));
  EXPECT_FALSE(isTransientAcceptError(asio::error::bad_descriptor));
  EXPECT_FALSE(isTransientAcceptError(asio::error::invalid_argument));
}

TEST(TransportSocketWin, ReadBufferIsPageAlignedMemory) {
  uint8_t* p = allocateReadBuffer(256 * 1024);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  p[0] = 1;
  p[256 * 1024 - 1] = 2;
  freeReadBuffer(p, 256 * 1024);
}

}  // namespace
}  // namespace qm::transport_socket
