// The process calls on POSIX systems; see process.h.

#include "platform/process.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qm::platform {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void useBinaryStandardStreams() {}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace qm::platform
