// The macOS forms of the process calls that differ between POSIX systems.
// Each call's behaviour relied on is the one its manual page documents, as
// noted.

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process-posix-calls.h"
#include "platform/process.h"

namespace qm::platform {

std::string hostName() {
  // The computer's local host name, as the network shows it: gethostname(3)
  // gives the kernel's host name, which macOS sets to the local host name
  // with ".local" appended unless the network assigns another; the suffix is
  // the mDNS domain, not part of the name. (SCDynamicStoreCopyLocalHostName
  // would give the same name but needs the SystemConfiguration framework.)
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  constexpr std::string_view kLocal = ".local";
  if (name.size() > kLocal.size() && name.ends_with(kLocal))
    name.resize(name.size() - kLocal.size());
  return name;
}

void nameThisThread(const char* name) {
  // pthread_setname_np(3) on macOS takes only the name and names the
  // calling thread.
  pthread_setname_np(name);
}

// The lower quality-of-service classes would also slow the thread's disk
// writes: nothing is changed.
void markThisThreadAsBackground() {}

// The system allocator's own reuse of freed blocks is kept.
void keepFreedMemoryForReuse() {}

rlim_t posix::openFileCeiling(rlim_t hard) {
  // getrlimit(2): setrlimit refuses RLIMIT_NOFILE with rlim_cur above
  // OPEN_MAX (RLIM_INFINITY included) with EINVAL; use
  // min(OPEN_MAX, rlim_max).
  return std::min<rlim_t>(hard, OPEN_MAX);
}

}  // namespace qm::platform
