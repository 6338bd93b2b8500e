// qm-bench-sink: the reference sink that stands for the machine's limit in
// the benchmark. It listens on 127.0.0.1 (a port chosen by the system,
// printed as "LISTENING <port>") and copies every connection's frames to
// files in --folder through SinkStream, reading into a 256 KiB buffer on a
// page boundary. Two designs:
//   --mode loop     every connection on one event loop on one thread (the
//                   receiver's own constraint: the fair comparison);
//   --mode threads  a blocking thread per connection (the all-cores ceiling);
//   --mode flush32  one event loop, each complete file handed to 32 worker
//                   threads that flush its data, move it to its name with a
//                   no-replace rename and flush the folder (the receiver's
//                   own design class, flushing each file by itself);
//   --mode syncfs64 one event loop, each complete file moved to its name
//                   unflushed, and one flush of the whole file system (syncfs)
//                   for every 64 files, or sooner for a device that ended.
// In the last two a connection is closed only once all its files are
// flushed, as the receiver does, so a device's end marks them durable.
// --no-sync drops the data and directory syncs of photo files; --offset N
// starts the read buffer N bytes past the page boundary, to measure what the
// alignment is worth. It runs until it is killed.

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/sink_stream.h"

namespace qm::bench {
namespace {

constexpr size_t kBuffer = 256 * 1024;

enum class Mode { loop, threads, flush32, syncfs64 };

struct Config {
  std::string folder;
  Mode mode = Mode::loop;
  bool threads = false;
  bool sync = true;
  size_t offset = 0;  // bytes past the page boundary where the buffer starts
};

struct AlignedBuffer {
  explicit AlignedBuffer(size_t offset)
      : base(static_cast<uint8_t*>(std::aligned_alloc(4096, kBuffer + 4096))), data(base + offset) {}
  ~AlignedBuffer() { std::free(base); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* base;
  uint8_t* data;
};

// Threads that run jobs handed over by the loop and post each one's
// completion back to it.
class Workers {
 public:
  Workers(asio::io_context& io, size_t n) : io_(io), guard_(asio::make_work_guard(io)) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void run(std::function<void()> job, std::function<void()> done) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({std::move(job), std::move(done)});
    }
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::pair<std::function<void()>, std::function<void()>> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.first();
      asio::post(io_, std::move(job.second));
    }
  }
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The grouped flush of --mode syncfs64: files moved to their names wait
// here; one syncfs at a time covers every file moved before it began.
class GroupFlush {
 public:
  GroupFlush(Workers& workers, std::string folder) : workers_(workers), folder_(std::move(folder)) {}
  // `done` runs once a syncfs that began after this call has ended.
  void add(std::function<void()> done) {
    waiting_.push_back(std::move(done));
    if (waiting_.size() >= 64) start();
  }
  // A device ended: what waits is flushed now rather than at 64 files.
  void hurry() {
    hurried_ = true;
    start();
  }

 private:
  void start() {
    if (running_ || waiting_.empty()) return;
    running_ = true;
    hurried_ = false;
    auto batch = std::make_shared<std::vector<std::function<void()>>>(std::move(waiting_));
    waiting_.clear();
    workers_.run(
        [folder = folder_] {
          int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) return;
          ::syncfs(fd);
          ::close(fd);
        },
        [this, batch] {
          running_ = false;
          for (auto& done : *batch) done();
          if (waiting_.size() >= 64 || hurried_) start();
        });
  }
  Workers& workers_;
  std::string folder_;
  std::vector<std::function<void()>> waiting_;
  bool running_ = false;
  bool hurried_ = false;  // a device ended while a flush ran: the next starts at once
};

// The flushing machinery of --mode flush32 and syncfs64, shared by the
// loop's connections.
struct Flushing {
  Flushing(asio::io_context& io, const Config& config)
      : workers(io, config.mode == Mode::flush32 ? 32 : 1), group(workers, config.folder) {}
  Workers workers;
  GroupFlush group;
};

// One connection on the shared event loop: read, hand to the parser, read.
class LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(asio::ip::tcp::socket socket, const Config& config, Flushing* flushing)
      : socket_(std::move(socket)),
        buffer_(config.offset),
        flushing_(flushing),
        mode_(config.mode),
        stream_(config.folder, config.sync,
                [this](const std::string& bytes) {
                  std::error_code ignored;
                  asio::write(socket_, asio::buffer(bytes), ignored);
                },
                flushing ? SinkStream::Finish([this](int fd, std::string part, std::string name) {
                  finishOffLoop(fd, std::move(part), std::move(name));
                })
                         : nullptr) {}

  void readSome() {
    socket_.async_read_some(asio::buffer(buffer_.data, kBuffer),
                            [self = shared_from_this()](const std::error_code& ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

 private:
  void onRead(const std::error_code& ec, size_t n) {
    if (ec) {
      stream_.end();
      ended_ = true;
      if (pending_ > 0) {
        holdOpen_ = shared_from_this();  // closed once its files are flushed
        if (mode_ == Mode::syncfs64) flushing_->group.hurry();
      }
      return;  // the socket closes with the last reference
    }
    if (!stream_.consume(buffer_.data, n)) return;
    readSome();
  }

  // A complete file: flushed and moved off the loop (flush32), or moved now
  // and flushed with the next grouped flush (syncfs64).
  void finishOffLoop(int fd, std::string part, std::string name) {
    ++pending_;
    auto self = shared_from_this();
    if (mode_ == Mode::flush32) {
      flushing_->workers.run(
          [fd, part, name] {
            ::fdatasync(fd);
            ::close(fd);
            ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
            syncFolder(name.substr(0, name.find_last_of('/')));
          },
          [self] { self->fileDone(); });
      return;
    }
    ::close(fd);
    ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
    flushing_->group.add([self] { self->fileDone(); });
    if (ended_) flushing_->group.hurry();
  }

  void fileDone() {
    if (--pending_ == 0 && ended_) holdOpen_.reset();
  }

  asio::ip::tcp::socket socket_;
  AlignedBuffer buffer_;
  Flushing* flushing_;
  Mode mode_;
  size_t pending_ = 0;
  bool ended_ = false;
  std::shared_ptr<LoopConn> holdOpen_;
  SinkStream stream_;
};

void acceptLoop(asio::ip::tcp::acceptor& acceptor, const Config& config, Flushing* flushing) {
  acceptor.async_accept([&acceptor, &config, flushing](const std::error_code& ec,
                                                       asio::ip::tcp::socket s) {
    if (!ec) std::make_shared<LoopConn>(std::move(s), config, flushing)->readSome();
    acceptLoop(acceptor, config, flushing);
  });
}

void serveBlocking(int fd, Config config) {
  AlignedBuffer buffer(config.offset);
  SinkStream stream(config.folder, config.sync, [fd](const std::string& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
  for (;;) {
    ssize_t n = ::read(fd, buffer.data, kBuffer);
    if (n <= 0) break;
    if (!stream.consume(buffer.data, static_cast<size_t>(n))) break;
  }
  stream.end();
  ::close(fd);
}

int run(const Config& config) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::printf("LISTENING %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  if (!config.threads) {
    std::unique_ptr<Flushing> flushing;
    if (config.mode == Mode::flush32 || config.mode == Mode::syncfs64)
      flushing = std::make_unique<Flushing>(io, config);
    acceptLoop(acceptor, config, flushing.get());
    io.run();
    return 0;
  }
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket s = acceptor.accept(ec);
    if (ec) continue;
    std::thread(serveBlocking, s.release(), config).detach();
  }
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  qm::bench::Config config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--folder" && i + 1 < argc) {
      config.folder = argv[++i];
    } else if (a == "--mode" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "loop") {
        config.mode = qm::bench::Mode::loop;
      } else if (m == "threads") {
        config.mode = qm::bench::Mode::threads;
      } else if (m == "flush32") {
        config.mode = qm::bench::Mode::flush32;
      } else if (m == "syncfs64") {
        config.mode = qm::bench::Mode::syncfs64;
      } else {
        std::fprintf(stderr, "qm-bench-sink: --mode is loop, threads, flush32 or syncfs64\n");
        return 2;
      }
      config.threads = config.mode == qm::bench::Mode::threads;
    } else if (a == "--no-sync") {
      config.sync = false;
    } else if (a == "--offset" && i + 1 < argc) {
      config.offset = std::strtoul(argv[++i], nullptr, 10) % 4096;
    } else {
      std::fprintf(stderr,
                   "usage: qm-bench-sink --folder DIR [--mode loop|threads|flush32|syncfs64] "
                   "[--no-sync] [--offset N]\n");
      return 2;
    }
  }
  if (config.folder.empty()) {
    std::fprintf(stderr, "qm-bench-sink: --folder is required\n");
    return 2;
  }
  return qm::bench::run(config);
}
