// The process calls on POSIX systems; see process.h. The host's name, the
// naming of a thread and the open-file ceiling are each system's own
// (process-posix-linux.cc, process-posix-apple.cc).

#include "platform/process.h"

#include <sys/resource.h>

#include "platform/process-posix-calls.h"

namespace qm::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void useBinaryStandardStreams() {}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t ceiling = posix::openFileCeiling(limit.rlim_max);
  if (limit.rlim_cur >= ceiling) return;
  limit.rlim_cur = ceiling;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qm::platform
