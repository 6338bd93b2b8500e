// dnssd_probe TYPE SECONDS: browses TYPE through the DNS-SD browser for a
// bounded time and prints one line per event on standard output, for tests
// of the browser from another host:
//
//   backend daemon|embedded
//   resolved <port> <address> <name>
//   removed <name>
//   failed <error>
//
// Exits 0 after SECONDS, 1 when browsing cannot start or fails.

#include "dnssd/dnssd_browse.h"

#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void line(const std::string& text) {
  const std::string out = text + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dnssd_probe TYPE SECONDS\n");
    return 2;
  }
  asio::io_context io;
  int status = 0;
  qm::dnssd::Browser::Handlers h;
  h.resolved = [](const qm::dnssd::FoundService& f) {
    line("resolved " + std::to_string(f.port) + " " + f.address + " " + f.name);
  };
  h.removed = [](const std::string& name) { line("removed " + name); };
  h.failed = [&](const std::string& error) {
    line("failed " + error);
    status = 1;
    io.stop();
  };
  std::string error;
  auto browser = qm::dnssd::startBrowser(io, argv[1], h, &error);
  if (!browser) {
    line("failed " + error);
    return 1;
  }
  line("backend " + browser->backend());
  asio::steady_timer limit(io, std::chrono::seconds(std::atoi(argv[2])));
  limit.async_wait([&](const std::error_code&) { io.stop(); });
  io.run();
  browser.reset();
  return status;
}
