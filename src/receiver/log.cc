// Line output in single writes; see log.h.

#include "receiver/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm {
namespace {

void writeFully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard output
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void log(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  // Names and texts inside a line come from devices; a line break in one
  // must not start a line of its own that a reader could take for an event.
  for (char c : line) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  writeFully(STDOUT_FILENO, out);
}

void logError(std::string_view text) { writeFully(STDERR_FILENO, text); }

}  // namespace qm
