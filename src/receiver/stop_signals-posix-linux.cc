// The Linux forms of the stop handling's calls that differ between POSIX
// systems.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "receiver/stop_signals-posix-calls.h"

namespace qm::stop_signals_posix {
namespace {
timer_t fallbackTimer;
}  // namespace

bool openWakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

bool makeFallbackTimer() {
  sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGALRM;
  return ::timer_create(CLOCK_MONOTONIC, &ev, &fallbackTimer) == 0;
}

void armFallbackTimer(std::chrono::microseconds after) {
  itimerspec when = {};
  when.it_value.tv_sec = after.count() / 1000000;
  when.it_value.tv_nsec = after.count() % 1000000 * 1000;
  ::timer_settime(fallbackTimer, 0, &when, nullptr);
}

}  // namespace qm::stop_signals_posix
