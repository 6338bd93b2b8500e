// A clean stop when the process is asked from outside to end (on POSIX
// systems: SIGTERM, SIGINT and SIGHUP). The embedded mDNS stack must say
// goodbye before the process goes, or browsers keep listing a receiver that
// is gone for as long as the records' time to live; so one handler runs on
// the loop thread, and then the process ends the way the request would have
// ended it without any handler: by the same signal, so the exit status that
// the parent sees is unchanged.
//
// Bounds: if the loop does not get to the handler within kStopGrace (one of
// its handlers is held up, e.g. by a stalled disk), or the handler itself
// takes longer, the process ends by the signal without waiting for it. A
// second request ends the process at once. A request that the process was
// started to ignore (nohup) stays ignored.

#ifndef QM_RECEIVER_STOP_SIGNALS_H_
#define QM_RECEIVER_STOP_SIGNALS_H_

#include <chrono>
#include <functional>

namespace asio {
class io_context;
}

namespace qm {

inline constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Installs the handlers, once per process. `onStop` runs at most once, on the
// thread that runs `io`; when it returns, the process ends. Both must live
// until the process ends.
void handleStopRequests(asio::io_context& io, std::function<void()> onStop);

}  // namespace qm

#endif  // QM_RECEIVER_STOP_SIGNALS_H_
