// The command-line device connection; see session.h.

#include "tools/device/session.h"

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/digest.h"
#include "tools/device/paths.h"
#include "tools/device/payloads.h"

namespace qm::device {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr auto kLinger = std::chrono::seconds(10);
// With receipts outstanding, the longest wait for the next one: a large
// photo on a slow disk is flushed before its receipt comes.
constexpr auto kReceiptWait = std::chrono::seconds(60);
// A command is a short JSON text; anything far larger is not a command
// stream and is not buffered.
constexpr uint32_t kMaxIncoming = 16 * 1024 * 1024;

// Lines for standard output, each written whole.
void printLines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    std::string line = l + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Standard output is usually block-buffered when it is a pipe, so without the flush a reading
  // program would see the lines late.
  if (!lines.empty()) std::fflush(stdout);
}

// Hands over its frame as a single chunk. The bytes are moved out, so done_ must stop a second
// call from returning an empty chunk.
class FrameSource : public Source {
 public:
  explicit FrameSource(Bytes frame) : frame_(std::move(frame)) {}
  bool next(Bytes& chunk, std::optional<Clock::time_point>&, std::string&) override {
    if (done_) return false;
    done_ = true;
    chunk = std::move(frame_);
    return true;
  }

 private:
  Bytes frame_;
  bool done_ = false;
};

// Progress of one file on standard error.
class Progress {
 public:
  Progress(std::string name, uint64_t total)
      : name_(std::move(name)), total_(total), bar_(::isatty(2) == 1), start_(Clock::now()) {}

  void advance(uint64_t sent) {
    sent_ = sent;
    if (!bar_) return;
    auto now = Clock::now();
    // Redraws at most every 100 ms, except that the call reaching the total gets through, so the
    // bar ends at 100%.
    if (sent_ < total_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    constexpr int kWidth = 30;
    // Integer arithmetic rounds down: 50 of 200 bytes gives 30 * 50 / 200 = 7 marks. A total of 0
    // would divide by zero, so it counts as a full bar.
    int filled = total_ ? static_cast<int>(kWidth * sent_ / total_) : kWidth;
    std::string bar(filled, '#');
    bar.resize(kWidth, ' ');
    double secs = std::chrono::duration<double>(now - start_).count();
    double mbps = secs > 0 ? sent_ / 1e6 / secs : 0;
    std::fprintf(stderr, "\r%s [%s] %3d%% %.1f MB/s", name_.c_str(), bar.c_str(),
                 total_ ? static_cast<int>(100 * sent_ / total_) : 100, mbps);
  }

  void finish() {
    if (bar_) std::fputc('\n', stderr);
    std::fprintf(stderr, "sent %s (%llu bytes)\n", name_.c_str(),
                 static_cast<unsigned long long>(total_));
  }

 private:
  std::string name_;
  uint64_t total_;
  uint64_t sent_ = 0;
  bool bar_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
};

class FileSource : public Source {
 public:
  FileSource(std::string path, std::string name, ReceiptLedger* ledger)
      : path_(std::move(path)), name_(std::move(name)), ledger_(ledger) {}

  // The first call opens the file and puts the frame prefix and the first content into one chunk;
  // later calls carry content only. A file of 600,000 bytes goes out as 262,144, 262,144 and
  // 75,712 content bytes, and a fourth call then reports the end. The caller must call written()
  // between calls, as sent_ moves only there.
  bool next(Bytes& chunk, std::optional<Clock::time_point>&, std::string& error) override {
    if (done_) return false;
    chunk.clear();
    if (!file_.is_open()) {
      if (!open(chunk, error)) return false;
    }
    if (sent_ == size_ && !chunk.empty()) return true;  // the prefix of an empty file
    // Reached on the call after the last chunk was written, so the digest is complete and covers
    // bytes that have gone out. The end is judged by the size taken at opening, so bytes appended
    // to the file meanwhile are not sent and the frame length stays true.
    if (sent_ == size_) {
      done_ = true;
      progress_->finish();
      if (digest_) {
        std::optional<Sha256Digest> d = digest_->finish();
        // The placeholder text can equal no hexadecimal digest, so a photo without a digest counts
        // as not confirmed.
        printLines(ledger_->sent(place_, d ? lowerHex(*d) : std::string("(no digest)")));
      }
      return false;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - sent_));
    size_t at = chunk.size();
    chunk.resize(at + want);
    // Read in order: each chunk starts where the last one sent ended.
    file_.read(reinterpret_cast<char*>(chunk.data() + at), static_cast<std::streamsize>(want));
    std::streamsize n = file_.gcount();
    if (n <= 0) {
      // The frame header has already announced the full length, so a file that ends early cannot
      // be completed and the source has to fail.
      error = path_ + ": " + (file_.bad() ? "read failed" : "file became shorter while sending");
      done_ = true;
      return false;
    }
    // A short read keeps the bytes that came. If the file really ended there, the next call reads
    // nothing and reports the error above.
    chunk.resize(at + static_cast<size_t>(n));
    // The digest of exactly the bytes sent, as they go out.
    if (digest_) digest_->update(chunk.data() + at, static_cast<size_t>(n));
    pending_ = static_cast<uint64_t>(n);
    return true;
  }

  void written() override {
    sent_ += pending_;
    pending_ = 0;
    if (progress_) progress_->advance(sent_);
  }

 private:
  bool open(Bytes& chunk, std::string& error) {
    const std::filesystem::path at = systemPath(path_);
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(at, ec);
    if (ec) {
      error = path_ + ": " + ec.message();
      done_ = true;
      return false;
    }
    if (!std::filesystem::is_regular_file(st)) {
      error = path_ + ": not a regular file";
      done_ = true;
      return false;
    }
    file_.open(at, std::ios::binary);
    // This size goes into the frame header and bounds the reading, so it is taken once and not
    // refreshed.
    const uintmax_t size = std::filesystem::file_size(at, ec);
    if (!file_.is_open() || ec) {
      error = path_ + ": " + (ec ? ec.message() : std::string("cannot be opened"));
      done_ = true;
      return false;
    }
    size_ = static_cast<uint64_t>(size);
    auto prefix = fileFramePrefix(name_, size_);
    if (!prefix) {
      error = path_ + ": too large for one frame (at most " +
              std::to_string(maxFileContent(name_.size())) + " bytes with this name)";
      done_ = true;
      return false;
    }
    chunk = std::move(*prefix);
    progress_.emplace(name_, size_);
    // A photo without content is dropped by the receiver without a receipt.
    if (ledger_ && size_ > 0) {
      // Entered before the prefix is handed out, so the ledger knows the photo before any receipt
      // for it can come. The failures above return earlier and leave no entry behind that would
      // wait for a receipt.
      place_ = ledger_->expect(name_);
      digest_ = std::make_unique<Sha256>();
    }
    return true;
  }

  std::string path_;
  std::string name_;
  ReceiptLedger* ledger_;
  size_t place_ = 0;
  std::unique_ptr<Sha256> digest_;  // with a ledger, for a photo with content
  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t sent_ = 0;
  uint64_t pending_ = 0;
  bool done_ = false;
  std::optional<Progress> progress_;
};

class LiveSource : public Source {
 public:
  LiveSource(std::vector<std::string> images, uint64_t frames, double fps)
      : images_(std::move(images)), frames_(frames), interval_(1.0 / fps) {}

  bool next(Bytes& chunk, std::optional<Clock::time_point>& due, std::string& error) override {
    // Setting both counters to 0 keeps this condition true, so another call ends again without
    // repeating the message.
    if (count_ == frames_ || images_.empty()) {
      if (count_) std::fprintf(stderr, "sent %llu live frames\n", static_cast<unsigned long long>(count_));
      count_ = frames_ = 0;
      return false;
    }
    // Cycles through the list: with 3 images, frames 0 to 6 use images 0, 1, 2, 0, 1, 2, 0. The
    // file is read anew each time, so only one image is held in memory.
    const std::string& path = images_[count_ % images_.size()];
    Bytes image;
    if (!readWhole(path, image, error)) return false;
    if (image.size() > UINT32_MAX) {
      error = path + ": too large for one frame";
      return false;
    }
    chunk = frameHeader(MessageType::liveFrame, static_cast<uint32_t>(image.size()));
    chunk.insert(chunk.end(), image.begin(), image.end());
    if (count_ == 0) start_ = Clock::now();
    // Counted from the first frame rather than the previous one, so delays do not add up. At 4
    // frames per second frame 10 is due 2.5 s after the start; a frame already overdue goes out at
    // once until the schedule is caught up.
    due = start_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(interval_ * static_cast<double>(count_)));
    ++count_;
    return true;
  }

 private:
  static bool readWhole(const std::string& path, Bytes& out, std::string& error) {
    std::ifstream in(systemPath(path), std::ios::binary);
    if (!in) {
      error = path + ": " + unreadable(path).value_or("cannot be opened");
      return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) error = path + ": read error";
    return !in.bad();
  }

  std::vector<std::string> images_;
  uint64_t frames_;
  uint64_t count_ = 0;
  double interval_;
  Clock::time_point start_;
};

// Runs a writing chain and a reading chain side by side on one io_context. Each pending handler
// holds a shared_ptr to the session, which keeps it alive until the last one has run. The handlers
// run on the one thread inside io.run(), so the members need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, std::vector<std::unique_ptr<Source>> sources,
          std::optional<double> wait, ReceiptLedger* ledger, SessionResult& result)
      : socket_(io), timer_(io), linger_(io), sources_(std::move(sources)), wait_(wait),
        ledger_(ledger), result_(result) {}

  void start(const asio::ip::tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](const std::error_code& ec) {
      self->onConnected(ec);
    });
  }

 private:
  void onConnected(const std::error_code& ec) {
    if (ec) {
      fail("cannot connect: " + ec.message());
      return;
    }
    // Otherwise Nagle's algorithm could hold back a small frame while earlier data is
    // unacknowledged, which would upset live pacing.
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // Reading starts along with writing, so commands and receipts are handled while photos are
    // still going out.
    readHeader();
    writeNext();
  }

  // Writing: one chunk at a time, in source order.
  void writeNext() {
    // Loops only past sources that have ended. Once a chunk is ready, one asynchronous step is
    // started and the method returns; onChunkWritten() comes back here for the next.
    while (current_ < sources_.size()) {
      std::optional<Clock::time_point> due;
      std::string error;
      if (sources_[current_]->next(chunk_, due, error)) {
        if (due && *due > Clock::now()) {
          timer_.expires_at(*due);
          timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec) return;
            self->writeChunk();
          });
        } else {
          writeChunk();
        }
        return;
      }
      if (!error.empty()) {
        fail(error);
        return;
      }
      ++current_;
    }
    writesDone();
  }

  void writeChunk() {
    // The buffer refers to chunk_ without copying it, so chunk_ must stay untouched until the
    // handler runs. That holds because next() is called again only after the write has completed.
    asio::async_write(socket_, asio::buffer(chunk_),
                      [self = shared_from_this()](const std::error_code& ec, size_t) {
                        self->onChunkWritten(ec);
                      });
  }

  void onChunkWritten(const std::error_code& ec) {
    if (ec) {
      fail("connection lost while sending: " + ec.message());
      return;
    }
    sources_[current_]->written();
    writeNext();
  }

  void writesDone() {
    // Without a wait the device never half-closes and no linger timer runs; onReadEnd() then
    // accepts the receiver's close as the normal end.
    if (!wait_) return;  // until the receiver closes
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(*wait_)));
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->halfClose();
    });
  }

  void halfClose() {
    std::error_code ignored;
    // Ends only the sending direction: the receiver sees the end of the stream, while its
    // remaining receipts and commands can still be read.
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    closing_ = true;
    armLinger();
  }

  // The bound on the wait for the receiver's close; while receipts are
  // outstanding, on the wait for the next one (each receipt restarts it).
  void armLinger() {
    const bool receipts = ledger_ && ledger_->outstanding() > 0;
    // Setting a new expiry cancels the wait in progress, whose handler then returns on its error
    // code. When the last outstanding receipt arrives, the limit thus drops from 60 s to 10 s.
    linger_.expires_after(receipts ? kReceiptWait : kLinger);
    linger_.async_wait([self = shared_from_this(), receipts](const std::error_code& ec) {
      if (ec) return;
      if (receipts) {
        // Must come before failure(), because finish() is what counts the photos without a
        // receipt.
        printLines(self->ledger_->finish());
        self->fail("no receipt within 60 s; " + self->ledger_->failure());
        return;
      }
      self->fail("the receiver did not close the connection within 10 s");
    });
  }

  // Reading: one frame at a time, printed as it arrives.
  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const std::error_code& ec, size_t) {
                       self->onHeader(ec);
                     });
  }

  void onHeader(const std::error_code& ec) {
    if (ec) {
      onReadEnd(ec);
      return;
    }
    auto header = decodeFrameHeader(header_);
    if (!header) {
      fail("the receiver sent a frame with a bad header");
      return;
    }
    // Checked before the payload buffer is resized, so a huge announced length allocates nothing.
    // Exactly 16 MiB still passes.
    if (header->length > kMaxIncoming) {
      fail("the receiver sent a frame of " + std::to_string(header->length) + " bytes");
      return;
    }
    type_ = header->type;
    payload_.resize(header->length);
    asio::async_read(socket_, asio::buffer(payload_),
                     [self = shared_from_this()](const std::error_code& ec, size_t) {
                       self->onPayload(ec);
                     });
  }

  void onPayload(const std::error_code& ec) {
    if (ec) {
      onReadEnd(ec);
      return;
    }
    if (type_ == static_cast<uint8_t>(MessageType::command)) {
      std::string line = commandLine(payload_) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (ledger_ && type_ == static_cast<uint8_t>(MessageType::receipt)) {
      printLines(ledger_->receive(payload_));
      // Before the half-close no limit applies, so a receipt arriving during sending or the wait
      // must not start the timer.
      if (closing_) armLinger();
    } else {
      std::fprintf(stderr, "ignored a frame of type %u (%zu bytes)\n", type_, payload_.size());
    }
    readHeader();
  }

  void onReadEnd(const std::error_code& ec) {
    if (finished_) return;
    // The receiver's close is a success only when every source has been written and either the
    // device has half-closed or no wait was given. A close in the middle of a photo, or during a
    // given wait, is reported as an error.
    if (ec == asio::error::eof && (closing_ || !wait_) && current_ >= sources_.size()) {
      finish();
      return;
    }
    fail(ec == asio::error::eof ? std::string("the receiver closed the connection")
                                : "connection lost: " + ec.message());
  }

  // The first outcome stands: closing the socket makes pending operations complete with errors,
  // and those must not overwrite the result.
  void fail(const std::string& error) {
    if (finished_) return;
    result_.error = error;
    result_.ok = false;
    stop();
  }

  void finish() {
    if (finished_) return;
    if (ledger_) {
      printLines(ledger_->finish());
      if (std::string failure = ledger_->failure(); !failure.empty()) {
        // Works because finished_ is still false here; setting it earlier would make fail() return
        // without recording the error.
        fail(failure);
        return;
      }
    }
    result_.ok = true;
    stop();
  }

  void stop() {
    // Cancelling and closing let the pending handlers complete, after which no work is left and
    // io.run() can return.
    finished_ = true;
    std::error_code ignored;
    timer_.cancel();
    linger_.cancel();
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer linger_;
  std::vector<std::unique_ptr<Source>> sources_;
  size_t current_ = 0;
  Bytes chunk_;
  std::optional<double> wait_;
  ReceiptLedger* ledger_;  // null: no receipts asked for
  bool closing_ = false;
  bool finished_ = false;
  std::array<uint8_t, kFrameHeaderSize> header_{};
  uint8_t type_ = 0;
  Bytes payload_;
  SessionResult& result_;
};

}  // namespace

std::unique_ptr<Source> frameSource(MessageType type, Bytes payload) {
  return std::make_unique<FrameSource>(encodeFrame(static_cast<uint8_t>(type), payload));
}

std::unique_ptr<Source> fileSource(const std::string& path, const std::string& name,
                                   ReceiptLedger* ledger) {
  return std::make_unique<FileSource>(path, name, ledger);
}

std::unique_ptr<Source> liveSource(std::vector<std::string> images, uint64_t frames, double fps) {
  return std::make_unique<LiveSource>(std::move(images), frames, fps);
}

SessionResult runSession(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                         std::vector<std::unique_ptr<Source>> sources,
                         std::optional<double> wait, ReceiptLedger* ledger) {
  SessionResult result;
  // The temporary pointer is gone after this statement; the connect handler made in start() holds
  // the session from then on. The session writes into the local result by reference, which is
  // valid as long as the handlers run inside io.run() below.
  std::make_shared<Session>(io, std::move(sources), wait, ledger, result)->start(endpoint);
  io.run();
  return result;
}

}  // namespace qm::device
