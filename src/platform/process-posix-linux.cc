// The Linux forms of the process calls that differ between POSIX systems.

#include <malloc.h>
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

void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // mallopt(3): glibc trims the top of the heap whenever more than the trim
  // threshold is free, and serves blocks over the mmap threshold (which
  // adapts to freed sizes) by mappings unmapped on free. Fixed thresholds
  // far above the receive buffers' size keep both from happening per chunk.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

rlim_t posix::openFileCeiling(rlim_t hard) { return hard; }

}  // namespace qm::platform
