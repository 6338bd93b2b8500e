// TCP transport over Asio (see transport.h and connection.h for the
// contracts). What differs between systems (socket options, the idle probe,
// which accept errors pass, the read buffer's memory) is in
// transport_socket.h.
//
// A TcpConnection keeps itself alive (self_) from start() until it has
// reported cancelled, so the rest of the system may drop every reference to
// a connection whose read chain has ended and still hear of its end. Once the
// reader has stopped (stopReading), a one-second probe (transport_socket.h)
// notices a peer that closed, reset or timed out, without reading its data.
// A peer's clean end closes the connection at once unless work it started
// holds it open (holdOpen): then when the last hold goes.
//
// Two bounds keep one peer from hurting the others. A connection serves at
// most kInlineReceives receives (or kReadBufferLimit bytes) from its
// read-ahead buffer in one turn of the loop, then posts the rest behind the
// other connections' work. And a connection whose peer does not read what
// is sent to it (hello replies, relayed commands) is not read either while
// its send queue holds more than kSendQueueHigh bytes, until the queue has
// drained to kSendQueueLow: a peer cannot grow the queue without bound.

#include "receiver/transport.h"

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "receiver/transport_socket.h"

namespace qm {
namespace {

// The read buffer of a connection; no receive hands over more than this.
constexpr size_t kReadBufferLimit = 256 * 1024;
// How far a read goes past a small receive's maximum. The buffer's pages are
// mapped only once written, so a connection that has only ever asked for
// headers and small payloads holds this much of it, not all of it: a crowd
// of peers that send part of a frame and hold costs little each.
constexpr size_t kReadAhead = 16 * 1024;
// Receives served from the buffer in one turn of the loop: a few frames'
// handlers, well under a millisecond of work for small frames.
constexpr int kInlineReceives = 32;
// Queued bytes (with a per-send allowance for the queue entry itself) above
// which a connection stops being read, and below which reading resumes.
constexpr size_t kSendQueueHigh = 256 * 1024;
constexpr size_t kSendQueueLow = 64 * 1024;
constexpr size_t kSendEntryOverhead = 96;

struct UnmapDeleter {
  void operator()(uint8_t* p) const { transport_socket::freeReadBuffer(p, kReadBufferLimit); }
};

constexpr auto kIdleProbeInterval = std::chrono::seconds(1);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address address = ep.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class TcpConnection : public Connection,
                      public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), idleProbe_(socket_.get_executor()) {
    std::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    endpoint_ = ec ? std::string("unknown") : endpointText(remote);
  }

  void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }

  void start() override {
    if (started_) return;
    started_ = true;
    self_ = shared_from_this();
    // The socket is connected already; ready is still reported from the
    // loop, never inside start().
    asio::post(socket_.get_executor(), [self = self_] {
      if (self->phase_ != Phase::preparing) return;
      self->phase_ = Phase::ready;
      self->report(ConnectionState::ready, "");
      self->armIdleProbe();
    });
  }

  void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
    if (phase_ == Phase::closed) {
      asio::post(socket_.get_executor(), [completion = std::move(completion)] {
        completion({}, false, std::string("connection closed"));
      });
      return;
    }
    maximum = std::clamp<size_t>(maximum, 1, kReadBufferLimit);
    minimum = std::clamp<size_t>(minimum, 1, maximum);
    receivePending_ = true;
    ++receives_;
    if (delivering_) {
      // The completion that asks is still looking at the buffer: start the
      // read (which may fill the buffer at once) only after it returns.
      deferred_ = Deferred{minimum, maximum, std::move(completion)};
      return;
    }
    if (sendBacklogged()) {
      parked_ = Deferred{minimum, maximum, std::move(completion)};
      return;
    }
    startRead(minimum, maximum, std::move(completion));
  }

  void send(Bytes bytes, SendCompletion completion) override {
    if (phase_ == Phase::closed) {
      if (completion) {
        asio::post(socket_.get_executor(), [completion = std::move(completion)] {
          completion(std::string("connection closed"));
        });
      }
      return;
    }
    queuedBytes_ += bytes.size() + kSendEntryOverhead;
    sendQueue_.push_back({std::move(bytes), std::move(completion)});
    if (sendQueue_.size() == 1) writeNext();
  }

  void cancel() override {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    idleProbe_.cancel();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

  std::shared_ptr<void> holdOpen() override {
    ++holds_;
    std::weak_ptr<TcpConnection> weak = shared_from_this();
    return std::shared_ptr<void>(new char, [weak](char* p) {
      delete p;
      if (auto self = weak.lock()) self->releaseHold();
    });
  }

  void releaseHold() {
    if (--holds_ > 0 || !endHeld_) return;
    endHeld_ = false;
    cancel();
  }

  void stopReading() override {
    readingStopped_ = true;
    if (!delivering_) releaseReadBuffer();
    armIdleProbe();
  }

  std::string endpoint() const override { return endpoint_; }

 private:
  enum class Phase { preparing, ready, failed, closed };

  struct Deferred {
    size_t minimum;
    size_t maximum;
    ReceiveCompletion completion;
  };

  struct PendingSend {
    Bytes bytes;
    SendCompletion completion;
  };

  void report(ConnectionState state, const std::string& error) {
    if (handler_) handler_(shared_from_this(), state, error);
  }

  // The last report; afterwards nothing keeps the connection alive but its
  // outstanding handlers, which find it closed.
  void finish() {
    failPendingSends("connection closed");
    if (parked_) {
      // The read chain waiting for the queue to drain ends here; its
      // completion holds the connection, which must not keep itself.
      Deferred parked = std::move(*parked_);
      parked_.reset();
      receivePending_ = false;
      parked.completion({}, false, std::string("connection closed"));
    }
    StateHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(shared_from_this(), ConnectionState::cancelled, "");
    self_.reset();
  }

  // The peer ended the stream or the socket failed: a clean end closes the
  // connection (cancelled); an error reports failed and waits for cancel().
  void onStreamEnd(const std::error_code& ec) {
    if (phase_ == Phase::closed || phase_ == Phase::failed) return;
    std::string error;
    if (ec && ec != asio::error::eof) {
      error = ec.message();
    } else {
      error = transport_socket::pendingError(socket_);
    }
    if (error.empty()) {
      if (holds_ > 0) {
        endHeld_ = true;  // closed when the last hold goes
        return;
      }
      cancel();
      return;
    }
    phase_ = Phase::failed;
    report(ConnectionState::failed, error);
  }

  // Serves a receive from the read buffer when it holds enough, else reads
  // from the socket into the buffer's free space: as much as the kernel has,
  // up to the buffer's size or kReadAhead past `maximum`. The read-ahead stays
  // inside the connection (later receives are served from it), so callers
  // still get at most what they ask for, while small frames cost one system
  // call per buffer instead of one per field.
  void startRead(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    if (buffered() >= minimum) {
      asio::post(socket_.get_executor(), [self = shared_from_this(), maximum,
                                          completion = std::move(completion)]() mutable {
        self->deliver(std::error_code(), maximum, std::move(completion));
      });
      return;
    }
    if (!buffer_) {
      uint8_t* p = transport_socket::allocateReadBuffer(kReadBufferLimit);
      if (p == nullptr) throw std::bad_alloc();
      buffer_.reset(p);
    }
    if (kReadBufferLimit - begin_ < minimum) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    readSome(minimum, maximum, std::move(completion));
  }

  void readSome(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    size_t room = std::min(kReadBufferLimit - end_, std::max(maximum, minimum) + kReadAhead);
    socket_.async_read_some(
        asio::buffer(buffer_.get() + end_, room),
        [self = shared_from_this(), minimum, maximum,
         completion = std::move(completion)](const std::error_code& ec, size_t n) mutable {
          self->end_ += n;
          if (!ec && self->buffered() < minimum && self->phase_ != Phase::closed) {
            self->readSome(minimum, maximum, std::move(completion));
            return;
          }
          self->deliver(ec, maximum, std::move(completion));
        });
  }

  size_t buffered() const { return end_ - begin_; }

  // Nothing will be read any more: what was read ahead goes, and so does
  // the buffer (a stopped connection may stay open for a long time).
  void releaseReadBuffer() {
    if (receivePending_) return;
    buffer_.reset();
    begin_ = end_ = 0;
  }

  // Hands at most `maximum` buffered bytes to the completion, with the end
  // of the stream or the error `ec` that the last read reported. A receive
  // the completion makes is served right after it returns, here in the loop
  // while the buffer holds enough and this turn's share (kInlineReceives)
  // lasts: no receive completes inside the call that made it, and most
  // frames already read cost no trip through the event loop.
  void deliver(std::error_code ec, size_t maximum, ReceiveCompletion completion) {
    int served = 0;
    size_t servedBytes = 0;
    for (;;) {
      receivePending_ = false;
      size_t n = std::min(buffered(), maximum);
      std::span<const uint8_t> data(buffer_ ? buffer_.get() + begin_ : nullptr, n);
      begin_ += n;
      servedBytes += n;
      delivering_ = true;
      if (phase_ == Phase::closed || ec == asio::error::operation_aborted) {
        completion(data, false, std::string("connection closed"));
      } else if (!ec) {
        completion(data, false, std::nullopt);
      } else if (ec == asio::error::eof) {
        completion(data, true, std::nullopt);
        onStreamEnd(ec);
      } else {
        completion(data, false, ec.message());
        onStreamEnd(ec);
      }
      delivering_ = false;
      if (begin_ == end_) begin_ = end_ = 0;
      if (readingStopped_) releaseReadBuffer();
      if (!deferred_) {
        armIdleProbe();
        return;
      }
      Deferred next = std::move(*deferred_);
      deferred_.reset();
      if (phase_ != Phase::closed && sendBacklogged()) {
        parked_ = std::move(next);
        return;
      }
      if (phase_ != Phase::closed &&
          (buffered() < next.minimum || ++served >= kInlineReceives ||
           servedBytes >= kReadBufferLimit)) {
        // Not enough buffered, or this turn's share is used up: the next
        // receive goes through the loop (startRead posts it when buffered).
        startRead(next.minimum, next.maximum, std::move(next.completion));
        return;
      }
      ec = std::error_code();
      maximum = next.maximum;
      completion = std::move(next.completion);
    }
  }

  void writeNext() {
    asio::async_write(socket_, asio::buffer(sendQueue_.front().bytes),
                      [self = shared_from_this()](const std::error_code& ec, size_t) {
                        self->onWrite(ec);
                      });
  }

  void onWrite(const std::error_code& ec) {
    if (sendQueue_.empty()) return;  // failed and flushed by finish()
    PendingSend done = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    queuedBytes_ -= done.bytes.size() + kSendEntryOverhead;
    if (ec) {
      if (done.completion) done.completion(ec.message());
      failPendingSends(ec.message());
      if (ec != asio::error::operation_aborted) onStreamEnd(ec);
      return;
    }
    if (done.completion) done.completion(std::nullopt);
    if (!sendQueue_.empty()) writeNext();
    if (parked_ && !sendBacklogged() && phase_ != Phase::closed) {
      Deferred next = std::move(*parked_);
      parked_.reset();
      startRead(next.minimum, next.maximum, std::move(next.completion));
    }
  }

  // True while the queue is above the high bound, or has been and has not
  // yet drained to the low one.
  bool sendBacklogged() {
    if (queuedBytes_ > kSendQueueHigh) backlogged_ = true;
    if (queuedBytes_ <= kSendQueueLow) backlogged_ = false;
    return backlogged_;
  }

  void failPendingSends(const std::string& error) {
    std::deque<PendingSend> pending;
    pending.swap(sendQueue_);
    queuedBytes_ = 0;
    for (auto& p : pending) {
      if (p.completion) p.completion(error);
    }
  }

  // While nobody reads, look once a second whether the peer has gone.
  // Nobody reads once the reader has said it stopped (or none ever asked):
  // a reader that only pauses between two receives, however long its work
  // takes (it may yield to the loop, wait behind other connections or for
  // the disk), is still reading, and its peer's last frames, sent before
  // the peer closed its end, must still be read; it sees the end itself.
  void armIdleProbe() {
    if (probeArmed_ || phase_ == Phase::closed || phase_ == Phase::failed) return;
    probeArmed_ = true;
    idleProbe_.expires_after(kIdleProbeInterval);
    idleProbe_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      self->probeArmed_ = false;
      if (ec || self->receivePending_) return;
      if (!self->readingStopped_ && self->receives_ != 0) {
        self->armIdleProbe();
        return;
      }
      self->probeIdle();
    });
  }

  void probeIdle() {
    if (phase_ == Phase::closed || phase_ == Phase::failed) return;
    std::error_code error;
    if (transport_socket::peerEnded(socket_, readingStopped_, &error)) {
      onStreamEnd(error);
      return;
    }
    armIdleProbe();
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer idleProbe_;
  std::string endpoint_;
  StateHandler handler_;
  std::shared_ptr<TcpConnection> self_;
  Phase phase_ = Phase::preparing;
  bool started_ = false;
  bool receivePending_ = false;
  bool probeArmed_ = false;
  int holds_ = 0;         // holdOpen()s alive
  bool endHeld_ = false;  // the peer ended cleanly while held open
  uint64_t receives_ = 0;  // receives asked for so far
  bool delivering_ = false;
  bool readingStopped_ = false;
  std::optional<Deferred> deferred_;
  // A receive held back while the send queue drains.
  std::optional<Deferred> parked_;
  // Page-aligned (the kernel copies into it faster), allocated on the first
  // receive; bytes [begin_, end_) are read from the socket but not yet
  // handed over.
  std::unique_ptr<uint8_t, UnmapDeleter> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::deque<PendingSend> sendQueue_;
  size_t queuedBytes_ = 0;
  bool backlogged_ = false;
};

class TcpListener : public Listener {
 public:
  TcpListener(asio::io_context& io, asio::ip::tcp::acceptor acceptor, const TcpOptions& options)
      : io_(io), acceptor_(std::move(acceptor)), backoff_(io), options_(options) {}

  void setService(const std::string& name, const std::string& type,
                  std::unique_ptr<Advertiser> advertiser) override {
    serviceName_ = name;
    serviceType_ = type;
    advertiser_ = std::move(advertiser);
  }
  void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    newConnection_ = std::move(handler);
  }

  void start() override {
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired() || cancelled_) return;
      if (advertiser_) {
        advertiser_->publish(serviceName_, serviceType_, port(),
                             [this, alive](const std::string& error) {
                               if (!alive.expired()) fail(error);
                             });
      }
      report(ListenerState::ready, "");
      acceptNext();
    });
  }

  void cancel() override {
    if (cancelled_) return;
    cancelled_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
    if (advertiser_) advertiser_->withdraw();
    report(ListenerState::cancelled, "");
  }

  uint16_t port() const override {
    std::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

 private:
  void report(ListenerState state, const std::string& error) {
    if (handler_) handler_(state, error);
  }

  void fail(const std::string& error) {
    if (cancelled_ || failed_) return;
    failed_ = true;
    report(ListenerState::failed, error);
  }

  void acceptNext() {
    if (cancelled_ || failed_) return;
    acceptor_.async_accept([this, alive = std::weak_ptr<bool>(alive_)](
                               const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (alive.expired()) return;
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (cancelled_ || failed_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!transport_socket::isTransientAcceptError(ec)) {
        fail(ec.message());
        return;
      }
      // Out of descriptors or memory, or one aborted handshake: wait a
      // little instead of spinning, then accept again.
      backoff_.expires_after(kAcceptBackoff);
      backoff_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& e) {
        if (!alive.expired() && !e) acceptNext();
      });
      return;
    }
    transport_socket::applyOptions(socket, options_);
    auto conn = std::make_shared<TcpConnection>(std::move(socket));
    if (newConnection_) newConnection_(conn);
    acceptNext();
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  TcpOptions options_;
  std::string serviceName_;
  std::string serviceType_;
  std::unique_ptr<Advertiser> advertiser_;
  StateHandler handler_;
  NewConnectionHandler newConnection_;
  bool cancelled_ = false;
  bool failed_ = false;
  // Handlers hold a weak reference to this token: once the listener is
  // destroyed, their completions do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::optional<asio::ip::tcp::acceptor> openAcceptor(asio::io_context& io,
                                                     asio::ip::tcp protocol,
                                                     std::error_code& ec) {
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(protocol, ec);
  if (ec) return std::nullopt;
  if (protocol == asio::ip::tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return std::nullopt;
  }
  acceptor.bind(asio::ip::tcp::endpoint(protocol, 0), ec);
  if (ec) return std::nullopt;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

std::unique_ptr<Listener> Listener::create(asio::io_context& io, const TcpOptions& options,
                                           std::string* error) {
  std::error_code ec;
  auto acceptor = openAcceptor(io, asio::ip::tcp::v6(), ec);
  if (!acceptor) acceptor = openAcceptor(io, asio::ip::tcp::v4(), ec);
  if (!acceptor) {
    if (error) *error = ec.message();
    return nullptr;
  }
  return std::make_unique<TcpListener>(io, std::move(*acceptor), options);
}

}  // namespace qm
