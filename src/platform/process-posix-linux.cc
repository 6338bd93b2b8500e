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

void markThisThreadAsBackground() {
  // sched(7): a SCHED_BATCH thread is never preferred on wake-up, so it does
  // not preempt the thread that woke it; otherwise it is scheduled as usual.
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

rlim_t posix::openFileCeiling(rlim_t hard) { return hard; }

}  // namespace qm::platform
