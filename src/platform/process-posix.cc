// The process calls on POSIX systems; see process.h. The host's name, the
// naming of a thread and the open-file ceiling are each system's own
// (process-posix-linux.cc, process-posix-apple.cc).

#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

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

bool processRunning(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  // Signal 0 only asks: EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qm::platform
