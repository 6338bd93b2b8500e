// The benchmark load; see load.h. Connections run on a pool of threads, each
// connection on its own strand, so the client is not what limits a receiver
// that uses all cores.

#include "tools/device/load.h"

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "protocol/receipt.h"
#include "tools/device/payloads.h"

namespace qm::device {
namespace {

using Clock = std::chrono::steady_clock;

// The shared content: S bytes of a fixed pseudo-random pattern, on a page
// boundary (the kernel copies from aligned buffers fastest).
class Content {
  static constexpr std::align_val_t kAlign{4096};

 public:
  explicit Content(uint64_t size) : size_(size) {
    // Rounds up to whole pages: 5000 bytes become 8192. A size of 0 rounds to 0, and the next line
    // then allocates one page anyway.
    size_t alloc = (static_cast<size_t>(size) + 4095) / 4096 * 4096;
    data_ = static_cast<uint8_t*>(::operator new(alloc ? alloc : 4096, kAlign));
    // The xorshift state must not start at zero, since it would stay zero for good. The fixed seed
    // gives the same bytes, and so the same hash, on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Each step yields eight bytes, lowest first; the second bound cuts the last group short, so
      // a size of 10 takes only two bytes from the second step.
      for (uint64_t b = 0; b < 8 && i + b < size; ++b) data_[i + b] = static_cast<uint8_t>(x >> (8 * b));
    }
  }
  // Memory from the aligned operator new has to be released with the same alignment.
  ~Content() { ::operator delete(data_, kAlign); }
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  asio::const_buffer buffer() const { return asio::buffer(data_, static_cast<size_t>(size_)); }

  // The SHA-256 of the content, lower-case hexadecimal.
  std::string sha256() const {
    Sha256 h;
    h.update(data_, static_cast<size_t>(size_));
    std::optional<Sha256Digest> d = h.finish();
    return d ? lowerHex(*d) : std::string();
  }

 private:
  uint64_t size_;
  uint8_t* data_;
};

class Load;

// One connection. Its handlers run on the strand of its socket, so the plain members need no lock,
// and each handler holds a shared_ptr that keeps the object alive. After begin() a read loop and a
// write loop run side by side, and the connection is done when both have ended.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  LoadConn(asio::io_context& io, Load& load, uint32_t index)
      : socket_(asio::make_strand(io)), load_(load), index_(index) {}

  void connect(const asio::ip::tcp::endpoint& endpoint);
  void begin();

 private:
  void onConnected(const std::error_code& ec);
  void writeNext();
  void onWritten(const std::error_code& ec);
  void readSome();
  void onRead(const std::error_code& ec, size_t n);
  void takeFrames(size_t n);
  void onReceipt(std::span<const uint8_t> payload);
  void maybeDone();

  asio::ip::tcp::socket socket_;
  Load& load_;
  uint32_t index_;
  uint64_t sent_ = 0;
  // A member because async_write only borrows the bytes until it completes. One write is in flight
  // at a time, so the next frame can reuse it.
  Bytes prefix_;
  std::array<uint8_t, 4096> sink_{};
  Bytes inbox_;  // with receipts: what the receiver sent, not yet a whole frame
  uint64_t stored_ = 0;
  bool helloSent_ = false;
  bool writesDone_ = false;
  bool eof_ = false;
};

// Shared by all connections, whose handlers may run on different threads: the counters are atomic
// and error_ is guarded by mu_. start_ and end_ are each written by the single call that completes
// a count, and are read after the threads have been joined.
class Load {
 public:
  Load(asio::io_context& io, const LoadPlan& plan)
      : io_(io), plan_(plan), content_(plan.size), timeout_(asio::make_strand(io)) {
    // Hashed once here, before the clock starts, so the work is not part of the measured time.
    if (plan.receipts) sha256_ = content_.sha256();
  }

  void start(const asio::ip::tcp::endpoint& endpoint) {
    for (uint32_t i = 0; i < plan_.connections; ++i)
      conns_.push_back(std::make_shared<LoadConn>(io_, *this, i));
    timeout_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(plan_.timeoutSeconds)));
    timeout_.async_wait([this](const std::error_code& ec) {
      // Cancelling the timer also calls this handler, with an error; that is the normal end and
      // not a timeout.
      if (ec) return;
      fail("timed out after " + std::to_string(static_cast<long long>(plan_.timeoutSeconds)) + " s");
    });
    for (auto& c : conns_) c->connect(endpoint);
  }

  void connected() {
    // Only the last connection to come up gets past this line. With 8 connections the first seven
    // return, and the eighth starts the clock and sets all of them sending, so the time to connect
    // is not measured.
    if (++connected_ != plan_.connections) return;
    start_ = Clock::now();
    for (auto& c : conns_) c->begin();
  }

  void connectionDone(uint64_t stored) {
    stored_ += stored;
    if (++done_ != plan_.connections) return;
    end_ = Clock::now();
    // Posted to the timer's strand because a timer must not be used from two threads at once.
    // Until it is cancelled, the pending wait would keep io_context::run() from returning.
    asio::post(timeout_.get_executor(), [this] { timeout_.cancel(); });
  }

  void fail(const std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Keeps the first error; later ones are often just consequences of it.
      if (error_.empty()) error_ = error;
    }
    io_.stop();
  }

  const LoadPlan& plan() const { return plan_; }
  const Content& content() const { return content_; }
  const std::string& sha256() const { return sha256_; }

  LoadResult result() const {
    LoadResult r;
    std::lock_guard<std::mutex> lock(mu_);
    r.error = error_;
    r.ok = error_.empty() && done_ == plan_.connections;
    if (!r.ok && r.error.empty()) r.error = "stopped before every connection was done";
    // Taken from the plan, not counted, so frames and bytes describe the transfer only when ok is
    // true. Widening first makes the product 64-bit.
    r.frames = uint64_t{plan_.connections} * plan_.framesPerConnection;
    r.bytes = r.frames * plan_.size;
    r.seconds = std::chrono::duration<double>(end_ - start_).count();
    r.receipts = plan_.receipts;
    r.stored = stored_;
    return r;
  }

 private:
  asio::io_context& io_;
  LoadPlan plan_;
  Content content_;
  std::string sha256_;  // of the content, with receipts
  asio::steady_timer timeout_;
  std::vector<std::shared_ptr<LoadConn>> conns_;
  std::atomic<uint32_t> connected_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<uint64_t> stored_{0};
  Clock::time_point start_{};
  Clock::time_point end_{};
  mutable std::mutex mu_;
  std::string error_;
};

void LoadConn::connect(const asio::ip::tcp::endpoint& endpoint) {
  socket_.async_connect(endpoint, [self = shared_from_this()](const std::error_code& ec) {
    self->onConnected(ec);
  });
}

void LoadConn::onConnected(const std::error_code& ec) {
  if (ec) {
    load_.fail("cannot connect: " + ec.message());
    return;
  }
  load_.connected();
}

void LoadConn::begin() {
  // begin() is called from the handler of whichever connection came up last, so the work has to
  // move to this connection's own strand.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->readSome();
    self->writeNext();
  });
}

// Each call starts one step and its completion leads to the next: a hello first if receipts are
// wanted, then the frames, then the shutdown of the sending side. The hello does not count in
// sent_.
void LoadConn::writeNext() {
  const LoadPlan& plan = load_.plan();
  if (plan.receipts && !helloSent_) {
    helloSent_ = true;
    Hello hello;
    hello.name = "load " + std::to_string(index_);
    hello.receipts = true;
    prefix_ = encodeFrame(static_cast<uint8_t>(MessageType::hello), helloPayload(hello));
    asio::async_write(socket_, asio::buffer(prefix_),
                      [self = shared_from_this()](const std::error_code& ec, size_t) {
                        if (ec) {
                          self->load_.fail("connection " + std::to_string(self->index_) +
                                           " lost while sending: " + ec.message());
                          return;
                        }
                        self->writeNext();
                      });
    return;
  }
  if (sent_ == plan.framesPerConnection) {
    std::error_code ignored;
    // Closes only the sending direction: the receiver sees the end of the stream but can still
    // send its remaining receipts, which the read loop goes on taking.
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    writesDone_ = true;
    maybeDone();
    return;
  }
  if (plan.live) {
    prefix_ = frameHeader(MessageType::liveFrame, static_cast<uint32_t>(plan.size));
  } else {
    std::string name = "c" + std::to_string(index_) + "-f" + std::to_string(sent_) + ".bin";
    // Dereferenced without a check, so plan.size must leave room for the name in the 32-bit length
    // field. The connection and frame numbers make each name unique within a run, such as
    // c0-f12.bin.
    prefix_ = *fileFramePrefix(name, plan.size);
  }
  // Header and content go out as one write of two buffers, so the shared content is never copied
  // per connection or per frame.
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix_), load_.content().buffer()};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const std::error_code& ec, size_t) {
    self->onWritten(ec);
  });
}

void LoadConn::onWritten(const std::error_code& ec) {
  if (ec) {
    load_.fail("connection " + std::to_string(index_) + " lost while sending: " + ec.message());
    return;
  }
  ++sent_;
  writeNext();
}

// Whatever the receiver sends (a command now and then) is read and dropped,
// but for receipts when they were asked for; the end of its stream is what
// this waits for.
void LoadConn::readSome() {
  socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
    self->onRead(ec, n);
  });
}

// Splits what arrived into frames and checks each receipt among them.
void LoadConn::takeFrames(size_t n) {
  // A read can end in the middle of a frame, so new bytes are added to what the last call left
  // over.
  inbox_.insert(inbox_.end(), sink_.begin(), sink_.begin() + static_cast<std::ptrdiff_t>(n));
  size_t at = 0;
  while (inbox_.size() - at >= kFrameHeaderSize) {
    std::optional<FrameHeader> h =
        decodeFrameHeader(std::span<const uint8_t>(inbox_).subspan(at, kFrameHeaderSize));
    if (!h) {
      load_.fail("connection " + std::to_string(index_) + ": the receiver sent a bad header");
      return;
    }
    // The payload is not complete yet; the frame stays in inbox_, header included, and is decoded
    // again after the next read.
    if (inbox_.size() - at - kFrameHeaderSize < h->length) break;
    if (h->type == static_cast<uint8_t>(MessageType::receipt))
      onReceipt(std::span<const uint8_t>(inbox_).subspan(at + kFrameHeaderSize, h->length));
    at += kFrameHeaderSize + h->length;
  }
  // Done once after the loop, since erasing shifts the bytes that at and the spans refer to.
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(at));
}

void LoadConn::onReceipt(std::span<const uint8_t> payload) {
  std::optional<Receipt> r = decodeReceipt(payload);
  // A payload that does not decode is not counted in stored_, so a file it should have confirmed
  // shows up as missing at the end of the stream.
  if (!r || r->event == Receipt::Event::receiptsOn) return;
  const std::string where = "connection " + std::to_string(index_) + ": " + r->name;
  if (r->event == Receipt::Event::failed) {
    load_.fail(where + " not stored: " + r->reason);
  } else if (r->sha256 != load_.sha256()) {
    load_.fail(where + " stored with another sha256 (" + r->sha256 + ")");
  } else {
    ++stored_;
  }
}

void LoadConn::onRead(const std::error_code& ec, size_t n) {
  if (!ec) {
    if (load_.plan().receipts) takeFrames(n);
    readSome();
    return;
  }
  // Tested before the general case below so that the message can give the numbers, such as 499 of
  // 500 files confirmed.
  if (load_.plan().receipts && ec == asio::error::eof && writesDone_ &&
      stored_ != load_.plan().framesPerConnection) {
    load_.fail("connection " + std::to_string(index_) + ": " + std::to_string(stored_) + " of " +
               std::to_string(load_.plan().framesPerConnection) + " files confirmed as stored");
    return;
  }
  // The end of the stream is a proper finish only after this side has sent everything; before that
  // it means the receiver closed early.
  if (ec != asio::error::eof || !writesDone_) {
    load_.fail("connection " + std::to_string(index_) +
               (ec == asio::error::eof ? std::string(" closed by the receiver before the end")
                                       : " lost: " + ec.message()));
    return;
  }
  eof_ = true;
  maybeDone();
}

void LoadConn::maybeDone() {
  // Both directions call this when they end, and only the call that finds both flags set goes on,
  // so Load counts the connection once.
  if (!writesDone_ || !eof_) return;
  std::error_code ignored;
  socket_.close(ignored);
  load_.connectionDone(stored_);
}

}  // namespace

LoadResult runLoad(const asio::ip::tcp::endpoint& endpoint, const LoadPlan& plan) {
  asio::io_context io;
  Load load(io, plan);
  // Comes before any run(), which would return at once if it found no work queued.
  load.start(endpoint);
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the loop too: 4 threads means 3 extra, and 0 or 1
  // means none.
  for (unsigned i = 1; i < plan.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return load.result();
}

std::string resultLine(const LoadResult& r) {
  // Megabytes are 10^6 bytes, and a time of zero gives 0 instead of a division by zero. For
  // example, 500 files of 65536 bytes are 32768000 bytes; in 0.5 seconds that is 65.5 MB/s and
  // 1000.0 files/s.
  double mbps = r.seconds > 0 ? r.bytes / 1e6 / r.seconds : 0;
  double fps = r.seconds > 0 ? r.frames / r.seconds : 0;
  char line[200];
  std::snprintf(line, sizeof line, "RESULT bytes=%llu seconds=%.6f MB/s=%.1f files/s=%.1f",
                static_cast<unsigned long long>(r.bytes), r.seconds, mbps, fps);
  if (!r.receipts) return line;
  return std::string(line) + " receipts=" + std::to_string(r.stored);
}

}  // namespace qm::device
