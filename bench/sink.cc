// qm-bench-sink: the reference sink that stands for the machine's limit in
// the benchmark. It listens on 127.0.0.1 (a port chosen by the system,
// printed as "LISTENING <port>") and copies every connection's frames to
// files in --folder through SinkStream, reading into a 256 KiB buffer on a
// page boundary. Two designs:
//   --mode loop     every connection on one event loop on one thread (the
//                   receiver's own constraint: the fair comparison);
//   --mode threads  a blocking thread per connection (the all-cores ceiling).
// --no-sync drops the data and directory syncs of photo files; --offset N
// starts the read buffer N bytes past the page boundary, to measure what the
// alignment is worth. It runs until it is killed.

#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/sink_stream.h"

namespace qm::bench {
namespace {

constexpr size_t kBuffer = 256 * 1024;

struct Config {
  std::string folder;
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

// One connection on the shared event loop: read, hand to the parser, read.
class LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(asio::ip::tcp::socket socket, const Config& config)
      : socket_(std::move(socket)),
        buffer_(config.offset),
        stream_(config.folder, config.sync, [this](const std::string& bytes) {
          std::error_code ignored;
          asio::write(socket_, asio::buffer(bytes), ignored);
        }) {}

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
      return;  // the socket closes with the last reference
    }
    if (!stream_.consume(buffer_.data, n)) return;
    readSome();
  }

  asio::ip::tcp::socket socket_;
  AlignedBuffer buffer_;
  SinkStream stream_;
};

void acceptLoop(asio::ip::tcp::acceptor& acceptor, const Config& config) {
  acceptor.async_accept([&acceptor, &config](const std::error_code& ec, asio::ip::tcp::socket s) {
    if (!ec) std::make_shared<LoopConn>(std::move(s), config)->readSome();
    acceptLoop(acceptor, config);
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
    acceptLoop(acceptor, config);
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
      if (m != "loop" && m != "threads") {
        std::fprintf(stderr, "qm-bench-sink: --mode is loop or threads\n");
        return 2;
      }
      config.threads = m == "threads";
    } else if (a == "--no-sync") {
      config.sync = false;
    } else if (a == "--offset" && i + 1 < argc) {
      config.offset = std::strtoul(argv[++i], nullptr, 10) % 4096;
    } else {
      std::fprintf(stderr, "usage: qm-bench-sink --folder DIR [--mode loop|threads] [--no-sync] [--offset N]\n");
      return 2;
    }
  }
  if (config.folder.empty()) {
    std::fprintf(stderr, "qm-bench-sink: --folder is required\n");
    return 2;
  }
  return qm::bench::run(config);
}
