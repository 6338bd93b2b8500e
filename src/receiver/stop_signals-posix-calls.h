// The calls of the POSIX stop handling (stop_signals-posix.cc) in which POSIX
// systems differ: each system's form is in its own file
// (stop_signals-posix-linux.cc, stop_signals-posix-apple.cc), chosen in CMake.

#ifndef QM_RECEIVER_STOP_SIGNALS_POSIX_CALLS_H_
#define QM_RECEIVER_STOP_SIGNALS_POSIX_CALLS_H_

#include <chrono>

namespace qm::stop_signals_posix {

// A pipe whose two ends are close-on-exec and non-blocking.
bool openWakePipe(int fds[2]);

// Makes the one-shot timer that delivers SIGALRM; false when there is none.
bool makeFallbackTimer();

// Starts the timer to fire once after `after`. Async-signal-safe.
void armFallbackTimer(std::chrono::microseconds after);

}  // namespace qm::stop_signals_posix

#endif  // QM_RECEIVER_STOP_SIGNALS_POSIX_CALLS_H_
