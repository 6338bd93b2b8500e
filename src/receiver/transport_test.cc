// The TCP transport against real loopback sockets: state reports, sends
// queued while a receive waits, and the end of a connection noticed while
// nobody reads from it.

#include "receiver/transport.h"
#include "receiver/transport_socket.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "testing/wine.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    listener_ = Listener::create(io_, TcpOptions{}, &error);
    ASSERT_TRUE(listener_) << error;
    listener_->setStateHandler([this](ListenerState s, const std::string&) {
      if (s == ListenerState::ready) listenerReady_ = true;
    });
    listener_->setNewConnectionHandler([this](const ConnPtr& c) {
      server_ = c;
      c->setStateHandler([this](const ConnPtr& conn, ConnectionState s, const std::string& e) {
        states_.push_back(s);
        if (s == ConnectionState::failed) {
          error_ = e;
          conn->cancel();
        }
      });
      c->start();
    });
    listener_->start();
  }

  void TearDown() override {
    if (listener_) listener_->cancel();
    // A connection keeps itself alive until it has reported cancelled.
    if (server_) server_->cancel();
    server_.reset();
    io_.run_for(100ms);
  }

  // Runs the loop until `done` holds or `bound` passes.
  template <typename Pred>
  bool runUntil(Pred done, std::chrono::milliseconds bound = 10s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(10ms);
      io_.restart();
    }
    return done();
  }

  asio::ip::tcp::socket connectClient() {
    asio::ip::tcp::socket s(client_io_);
    s.connect({asio::ip::make_address("127.0.0.1"), listener_->port()});
    EXPECT_TRUE(runUntil([&] { return server_ && !states_.empty(); }));
    return s;
  }

  bool sawState(ConnectionState s) const {
    return std::find(states_.begin(), states_.end(), s) != states_.end();
  }

  asio::io_context io_;
  asio::io_context client_io_;
  std::unique_ptr<Listener> listener_;
  bool listenerReady_ = false;
  ConnPtr server_;
  std::vector<ConnectionState> states_;
  std::string error_;
};

TEST_F(TransportTest, ReceivesAndSendsInCallOrderWhileAReceiveWaits) {
  auto client = connectClient();
  EXPECT_TRUE(listenerReady_);
  ASSERT_EQ(states_.front(), ConnectionState::ready);
  EXPECT_NE(server_->endpoint().find("127.0.0.1]:"), std::string::npos) << server_->endpoint();

  std::string got;
  server_->receive(1, 5, [&](std::span<const uint8_t> d, bool, const std::optional<std::string>&) {
    got.assign(d.begin(), d.end());
  });
  int completed = 0;
  for (char c : std::string("abc")) {
    server_->send(Bytes{static_cast<uint8_t>(c)}, [&](const std::optional<std::string>& e) {
      EXPECT_FALSE(e);
      ++completed;
    });
  }
  ASSERT_TRUE(runUntil([&] { return completed == 3; }));
  char buf[3];
  asio::read(client, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 3), "abc");

  asio::write(client, asio::buffer(std::string("hello")));
  ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got.substr(0, 5), std::string("hello").substr(0, got.size()));
}

// A connection without a reader still reports the peer's end, behind bytes
// nobody read. Windows sees that end only by dropping the bytes, which the
// transport does once the reader has said it stopped.
TEST_F(TransportTest, PeerCloseIsNoticedWithoutAReceive) {
  auto client = connectClient();
#if defined(_WIN32)
  server_->stopReading();
#endif
  asio::write(client, asio::buffer(std::string("unread bytes")));
  client.close();
  ASSERT_TRUE(runUntil([&] { return sawState(ConnectionState::cancelled); }, 5s));
  EXPECT_FALSE(sawState(ConnectionState::failed));

  bool sendDone = false;
  server_->send(Bytes{1, 2, 3}, [&](const std::optional<std::string>& e) {
    EXPECT_TRUE(e);
    sendDone = true;
  });
  ASSERT_TRUE(runUntil([&] { return sendDone; }));
}

// A peer that half-closed and still reads gets everything queued for it
// before the close that its end brings, also when that close waits for work
// held open and the work's last sends are still queued when it lets go.
TEST_F(TransportTest, APeersEndClosesOnlyOnceWhatWasQueuedForItIsSent) {
  auto client = connectClient();
  std::shared_ptr<void> hold = server_->holdOpen();
  client.shutdown(asio::socket_base::shutdown_send);
  bool ended = false;
  server_->receive(1, 16, [&](std::span<const uint8_t> d, bool complete,
                              const std::optional<std::string>& e) {
    ended = d.empty() && (complete || e);
  });
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_FALSE(sawState(ConnectionState::cancelled));  // held open

  // More than the socket takes at once, so most of it is still queued when
  // the hold goes.
  constexpr size_t kEach = 1 << 20;
  for (int i = 0; i < 3; ++i) server_->send(Bytes(kEach, static_cast<uint8_t>('a' + i)));
  hold.reset();
  size_t total = 0;
  bool inOrder = true;
  std::error_code readError;
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      size_t n = client.read_some(asio::buffer(buf), readError);
      if (readError) return;
      for (size_t i = 0; i < n; ++i)
        inOrder = inOrder && buf[i] == static_cast<uint8_t>('a' + (total + i) / kEach);
      total += n;
    }
  });
  bool closed = runUntil([&] { return sawState(ConnectionState::cancelled); });
  reader.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(readError, asio::error::eof);
  EXPECT_EQ(total, 3 * kEach);
  EXPECT_TRUE(inOrder);
}

// A reader that pauses for longer than the idle probe's interval between two
// receives (its work waits behind other connections or the disk) still gets
// every byte the peer sent before closing its end, then the end itself.
TEST_F(TransportTest, AReaderThatPausesStillGetsTheLastBytesAfterThePeerClosed) {
  auto client = connectClient();
  std::string got;
  bool ended = false;
  server_->receive(1, 1, [&](std::span<const uint8_t> d, bool, const std::optional<std::string>&) {
    got.assign(d.begin(), d.end());
  });
  asio::write(client, asio::buffer(std::string("last frame")));
  client.shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return !got.empty(); }));
  io_.run_for(2500ms);  // no receive pending: two probe intervals pass
  EXPECT_FALSE(sawState(ConnectionState::cancelled));
  std::function<void()> readRest = [&] {
    server_->receive(1, 64, [&](std::span<const uint8_t> d, bool isComplete,
                                const std::optional<std::string>& e) {
      got.append(d.begin(), d.end());
      if (isComplete || e) {
        ended = isComplete;
        return;
      }
      readRest();
    });
  };
  readRest();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_EQ(got, "last frame");
}

TEST_F(TransportTest, PeerResetIsAFailureThenCancelled) {
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine reports a reset as the end of the stream";
  auto client = connectClient();
  client.set_option(asio::socket_base::linger(true, 0));  // close sends a reset
  client.close();
  ASSERT_TRUE(runUntil([&] { return sawState(ConnectionState::cancelled); }, 5s));
  ASSERT_EQ(states_, (std::vector<ConnectionState>{ConnectionState::ready,
                                                   ConnectionState::failed,
                                                   ConnectionState::cancelled}));
  EXPECT_FALSE(error_.empty());
}

TEST_F(TransportTest, CancelEndsAPendingReceiveAndReportsCancelledOnce) {
  auto client = connectClient();
  std::optional<std::string> receiveError;
  server_->receive(1, 8, [&](std::span<const uint8_t>, bool, const std::optional<std::string>& e) {
    receiveError = e.value_or("none");
  });
  server_->cancel();
  server_->cancel();
  ASSERT_TRUE(runUntil([&] { return sawState(ConnectionState::cancelled) && receiveError; }));
  io_.run_for(200ms);
  EXPECT_EQ(std::count(states_.begin(), states_.end(), ConnectionState::cancelled), 1);
  EXPECT_NE(*receiveError, "none");
}

// A peer that does not read what is sent to it is not read either while the
// send queue is long; once it reads, reading resumes. A receive held back
// that way still ends when the connection is cancelled.
TEST_F(TransportTest, APeerThatDoesNotReadIsNotReadUntilItsQueueDrains) {
  auto client = connectClient();
  const size_t total = 16u << 20;  // far past the kernel's buffers
  for (size_t sent = 0; sent < total; sent += 64 * 1024) server_->send(Bytes(64 * 1024, 'r'));
  asio::write(client, asio::buffer(std::string("abc")));
  std::string got;
  bool done = false;
  std::optional<std::string> error;
  auto onReceive = [&](std::span<const uint8_t> d, bool, const std::optional<std::string>& e) {
    got.assign(d.begin(), d.end());
    error = e;
    done = true;
  };
  server_->receive(1, 8, onReceive);
  io_.run_for(300ms);
  io_.restart();
  EXPECT_FALSE(done);

  client.non_blocking(true);
  size_t drained = 0;
  std::vector<char> buf(1 << 20);
  ASSERT_TRUE(runUntil([&] {
    std::error_code ec;
    drained += client.read_some(asio::buffer(buf), ec);
    return done;
  }));
  EXPECT_EQ(got, "abc");
  EXPECT_FALSE(error);

  done = false;
  for (size_t sent = 0; sent < total; sent += 64 * 1024) server_->send(Bytes(64 * 1024, 'r'));
  server_->receive(1, 8, onReceive);
  io_.run_for(100ms);
  io_.restart();
  EXPECT_FALSE(done);
  server_->cancel();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_TRUE(error);
}

// An advertiser that refuses the service at once, takes it, or takes it and
// fails later from the loop.
class ScriptedAdvertiser : public Advertiser {
 public:
  enum class Outcome { refused, taken, failsLater };
  ScriptedAdvertiser(asio::io_context& io, Outcome outcome) : io_(io), outcome_(outcome) {}
  bool publish(const std::string&, const std::string&, uint16_t, FailureHandler onFailure,
               std::string* error) override {
    if (outcome_ == Outcome::refused) {
      *error = "no DNS-SD service";
      return false;
    }
    if (outcome_ == Outcome::failsLater)
      asio::post(io_, [onFailure] { onFailure("the service went away"); });
    return true;
  }
  void withdraw() override {}
  std::string publishedName() const override { return ""; }

 private:
  asio::io_context& io_;
  Outcome outcome_;
};

// The listener's states for each outcome of the advertisement: a service no
// backend can take is a failure before any ready; a later failure follows
// ready.
TEST(ListenerStates, FollowTheAdvertisement) {
  using Outcome = ScriptedAdvertiser::Outcome;
  struct Case {
    Outcome outcome;
    std::vector<ListenerState> states;
    std::string error;
  };
  const Case cases[] = {
      {Outcome::refused, {ListenerState::failed}, "no DNS-SD service"},
      {Outcome::taken, {ListenerState::ready}, ""},
      {Outcome::failsLater, {ListenerState::ready, ListenerState::failed},
       "the service went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    asio::io_context io;
    std::string error;
    std::unique_ptr<Listener> listener = Listener::create(io, TcpOptions{}, &error);
    ASSERT_TRUE(listener) << error;
    listener->setService("qm-unit", "_quillmarsh._tcp",
                         std::make_unique<ScriptedAdvertiser>(io, c.outcome));
    std::vector<ListenerState> states;
    listener->setStateHandler([&](ListenerState s, const std::string& e) {
      states.push_back(s);
      if (s == ListenerState::failed) error = e;
    });
    listener->start();
    io.run_for(100ms);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(error, c.error);
  }
}

#if !defined(_WIN32)  // the portable look is the POSIX fallback
// The look at an idle socket for the peer's end, both the system's own and
// the portable one (poll, then peek) that systems without the former use,
// against peers in each state. The system's look sees an end behind bytes
// not yet read; the portable one only where poll reports a half-closed
// socket as hung up (macOS, not Linux), so that case is left open for it.
TEST(PeerEndedTest, EachLookAgainstOpenClosedAndResetPeers) {
  enum class Peer { open, openWithData, closed, closedWithData, reset };
  struct Case {
    Peer peer;
    bool systemSees;
    std::optional<bool> portableSees;
  };
  const Case cases[] = {
      {Peer::open, false, false},          {Peer::openWithData, false, false},
      {Peer::closed, true, true},          {Peer::closedWithData, true, std::nullopt},
      {Peer::reset, true, true},
  };
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    asio::ip::tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket socket = acceptor.accept();
    // Bounded waits for what crosses loopback: the bytes, then the end.
    auto waitFor = [](auto done) {
      for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    };
    if (c.peer == Peer::openWithData || c.peer == Peer::closedWithData) {
      asio::write(peer, asio::buffer(std::string("unread")));
      waitFor([&] { return socket.available() == 6; });
    }
    if (c.peer == Peer::reset) {
      linger l{1, 0};
      ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (c.peer != Peer::open && c.peer != Peer::openWithData) {
      peer.close();
      waitFor([&] { return transport_socket::peerEnded(socket, false, nullptr); });
    }
    EXPECT_EQ(transport_socket::peerEnded(socket, false, nullptr), c.systemSees);
    transport_socket::usePortableEndProbeForTesting(true);
    bool portable = transport_socket::peerEnded(socket, false, nullptr);
    transport_socket::usePortableEndProbeForTesting(false);
    if (c.portableSees) {
      EXPECT_EQ(portable, *c.portableSees);
    }
    if (c.peer == Peer::openWithData) {  // the look took none of the data
      char byte;
      EXPECT_EQ(socket.receive(asio::buffer(&byte, 1)), 1u);
    }
  }
}
#endif

}  // namespace
}  // namespace qm
