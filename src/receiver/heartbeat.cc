// The heartbeat watchdog; see heartbeat.h.
//
// Ending the process: the watchdog posts the shutdown (log line, listener
// cancel, _exit(0)) to the main loop, so it runs between two handlers and
// never in the middle of a file write of the main loop. Only if the main
// loop does not get to it within a bounded wait (a handler blocked on a
// stalled disk or on a full standard output) does the watchdog thread log
// the line, without waiting, cancel the listener and _exit(0) itself.
// Whichever side claims the shutdown first is the only one to log, so the
// line appears once. _exit runs no destructors, so nothing the main loop
// still uses is torn down under it.

#include "receiver/heartbeat.h"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/log.h"
#include "receiver/transport.h"

namespace qm {
namespace {

constexpr auto kMainLoopGrace = std::chrono::seconds(1);

std::atomic<bool> shutdownClaimed{false};

// Set before the watchdog thread starts, then only read.
std::function<void()> beforeExitOnLoop;

bool claimShutdown() { return !shutdownClaimed.exchange(true); }

// On the main loop.
void shutDownFromMainLoop(Listener* listener) {
  if (!claimShutdown()) return;
  if (beforeExitOnLoop) beforeExitOnLoop();
  log(kHeartbeatLostLine);
  if (listener) listener->cancel();
  ::_exit(0);
}

[[noreturn]] void shutDown(const ProcessState& process) {
  if (asio::io_context* loop = process.mainLoop) {
    asio::post(*loop, [listener = process.listener] { shutDownFromMainLoop(listener); });
    std::this_thread::sleep_for(kMainLoopGrace);
  }
  if (claimShutdown()) {
    // Never waits on standard output: a plug-in that hangs with the pipe
    // open and unread must not keep the receiver alive, so the line is
    // dropped when the pipe is full.
    tryLog(kHeartbeatLostLine);
    // The main loop is held inside one handler (a stalled disk or a write to
    // that same pipe), not in the advertiser's: withdrawing from here lets
    // the embedded mDNS stack send its goodbye, or browsers would list the
    // receiver long after it ended.
    if (Listener* listener = process.listener) listener->cancel();
  }
  // Either the main loop is stuck, or it has claimed the shutdown and is
  // about to end the process: ending it here is the same outcome.
  ::_exit(0);
}

void runWatchdog(const ProcessState& process) {
  platform::nameThisThread("qm.heartbeat");
  auto deadline = std::chrono::steady_clock::now() + kHeartbeatInterval;
  for (;;) {
    std::this_thread::sleep_until(deadline);
    checkHeartbeat(process);
    deadline += kHeartbeatInterval;
  }
}

}  // namespace

bool heartbeatLost(std::optional<std::chrono::system_clock::time_point> modified,
                   std::chrono::system_clock::time_point now) {
  if (!modified) return true;
  return now - *modified > kHeartbeatMaxAge;
}

void checkHeartbeat(const ProcessState& process) {
  const std::string& path = process.heartbeat;
  if (heartbeatLost(fs::modificationTime(path), std::chrono::system_clock::now())) {
    shutDown(process);
  }
}

void startHeartbeatWatchdog(const ProcessState& process, std::function<void()> beforeExit) {
  if (process.heartbeat.empty()) return;
  beforeExitOnLoop = std::move(beforeExit);
  std::thread(runWatchdog, std::cref(process)).detach();
}

}  // namespace qm
