// The macOS forms of the stop handling's calls that differ between POSIX
// systems. Each call's behaviour relied on is the one its manual page
// documents, as noted.

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "receiver/stop_signals-posix-calls.h"

namespace qm::stop_signals_posix {

bool openWakePipe(int fds[2]) {
  // No pipe2: the flags are set on each end once made. The receiver starts
  // no other program, so no child can inherit an end in between.
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0)
      return false;
  }
  return true;
}

// No POSIX timers (timer_create): getitimer(2)'s ITIMER_REAL counts real
// time and delivers SIGALRM when it expires; it is the process's own, and
// nothing else here uses it.
bool makeFallbackTimer() { return true; }

void armFallbackTimer(std::chrono::microseconds after) {
  itimerval when = {};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000);
  when.it_value.tv_usec = static_cast<suseconds_t>(after.count() % 1000000);
  ::setitimer(ITIMER_REAL, &when, nullptr);
}

}  // namespace qm::stop_signals_posix
