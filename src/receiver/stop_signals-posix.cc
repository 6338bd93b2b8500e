// Stop requests on POSIX systems; see stop_signals.h.
//
// The signal handler only records the signal, arms the fallback timer and
// wakes the loop through a pipe: everything else happens on the loop thread.
// Ending "by the same signal" is restoring the default action, unblocking the
// signal and raising it again.

#include "receiver/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <memory>

#include "receiver/stop_signals-posix-calls.h"

namespace qm {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Delivered by the fallback timer.
constexpr int kFallbackSignal = SIGALRM;

std::atomic<int> requested{0};
int wakeFds[2] = {-1, -1};
bool fallbackArmed = false;

// Async-signal-safe.
[[noreturn]] void endBySignal(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of each stop signal ends the process
}

void onStopSignal(int sig) {
  int none = 0;
  if (!requested.compare_exchange_strong(none, sig)) endBySignal(sig);
  if (fallbackArmed) stop_signals_posix::armFallbackTimer(kStopGrace);
  const char byte = 1;
  ssize_t ignored = ::write(wakeFds[1], &byte, 1);
  (void)ignored;
}

void onFallback(int) {
  if (int sig = requested.load()) endBySignal(sig);
}

void install(int sig, void (*handler)(int), bool keepIgnored) {
  struct sigaction old = {};
  if (keepIgnored && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void handleStopRequests(asio::io_context& io, std::function<void()> onStop) {
  if (!stop_signals_posix::openWakePipe(wakeFds)) return;  // default actions stay
  if (stop_signals_posix::makeFallbackTimer()) {
    fallbackArmed = true;
    install(kFallbackSignal, onFallback, false);
  }
  auto wake = std::make_shared<asio::posix::stream_descriptor>(io, wakeFds[0]);
  wake->async_wait(asio::posix::stream_descriptor::wait_read,
                   [wake, onStop = std::move(onStop)](const std::error_code& ec) {
                     if (ec || requested.load() == 0) return;
                     onStop();
                     endBySignal(requested.load());
                   });
  for (int sig : kStopSignals) install(sig, onStopSignal, true);
}

}  // namespace qm
