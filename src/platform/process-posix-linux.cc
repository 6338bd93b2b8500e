// The Linux forms of the process calls that differ between POSIX systems.

#include <pthread.h>
#include <unistd.h>

#include "platform/process-posix-calls.h"
#include "platform/process.h"

namespace qm::platform {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

rlim_t posix::openFileCeiling(rlim_t hard) { return hard; }

}  // namespace qm::platform
