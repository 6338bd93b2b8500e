// Start-up of the receiver process; see startup.h. Runs once on the main
// thread in a fixed order, so that "Waiting for devices…" is the first line
// and the first status file is written before any connection can change it.

#include "receiver/startup.h"

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/command_relay.h"
#include "exchange/live.h"
#include "protocol/frame.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "receiver/args.h"
#include "receiver/heartbeat.h"
#include "receiver/lifecycle.h"
#include "platform/log.h"
#include "receiver/state.h"
#include "exchange/status.h"
#include "receiver/stop_signals.h"
#include "receiver/transport.h"

namespace qm {
namespace {

constexpr auto kCommandPollInterval = std::chrono::milliseconds(300);
// Flushes of many photos overlap on the disk, whose journal commits
// concurrent flushes together; each connection has up to
// kMaxPhotosInFlight photos in the flushes.
constexpr size_t kFlushThreads = 32;
// Jobs queued for the flush workers at a time; more wait on the loop's side,
// bounded by the connections times kMaxPhotosInFlight.
constexpr size_t kFlushQueueCapacity = 4 * kFlushThreads;
// Creating temporary files and asking for free names take no device time of
// their own, only turns at the folder: a few workers keep them off the loop.
constexpr size_t kFolderThreads = 4;

// Ticks every 0.3 s from now + 0.3 s, on deadlines that do not drift with
// the time each poll takes.
void scheduleCommandPoll(asio::steady_timer& timer, Exchange& exchange) {
  timer.expires_at(timer.expiry() + kCommandPollInterval);
  timer.async_wait([&timer, &exchange](const std::error_code& ec) {
    if (ec) return;
    pollCommandFile(exchange);
    scheduleCommandPoll(timer, exchange);
  });
}

}  // namespace

int runReceiver(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  Args args = scanArgs(platform::commandLine(argc, argv));
  if (args.folder.empty()) {
    logError("ERROR: missing --folder\n");
    return 2;
  }

  // Lives for the whole process: the loop never returns and the process ends
  // by _exit, so nothing here is ever destroyed while handlers refer to it.
  static asio::io_context io(1);

  // Start-up goes on without the folder (it may be mounted later), but a
  // typo or a missing drive must not pass unseen while every photo is lost.
  if (std::string why; !fs::createDirectories(args.folder, &why))
    logError("could not create folder " + args.folder + ": " + why + "\n");
  static ProcessState s(args.folder, args.serviceName.value_or(platform::hostName()),
                        args.heartbeat);
  s.mainLoop = &io;
  s.ingest.mainLoop = &io;
  s.startFlushWorkers(io, kFlushThreads, kFlushQueueCapacity, kFolderThreads);

  platform::raiseOpenFileLimit();
  platform::keepFreedMemoryForReuse();
  std::string error;
  static std::unique_ptr<Listener> listener = Listener::create(io, TcpOptions{}, &error);
  if (!listener) {
    logError("ERROR: could not open listener: " + error + "\n");
    return 1;
  }
  s.listener = listener.get();
  listener->setService(s.serviceName, kServiceType, makeAdvertiser(io));
  listener->setStateHandler([](ListenerState listenerState, const std::string& error) {
    onListenerState(s, listenerState, error);
  });
  listener->setNewConnectionHandler([](const ConnPtr& conn) { onNewConnection(s, conn); });
  // Before the advertisement starts, so that no request to stop can leave
  // it behind in the network's caches.
  handleStopRequests(io, [] {
    discardPhotosInFlight(s.ingest);
    discardLiveFrameAhead(s.exchange);
    if (Listener* l = s.listener) l->cancel();
  });
  listener->start();

  log("Waiting for devices\u2026 (Ctrl-C to exit)");
  writeStatus(s.exchange, false, "");

  static asio::steady_timer cmdTimer(io, std::chrono::steady_clock::now());
  scheduleCommandPoll(cmdTimer, s.exchange);

  startHeartbeatWatchdog(s, [] {
    discardPhotosInFlight(s.ingest);
    discardLiveFrameAhead(s.exchange);
  });

  // Keeps the loop running even while nothing is pending.
  auto work = asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
    } catch (const std::exception& e) {
      // One failing handler must not end the receiver for every device.
      logError(std::string("internal error: ") + e.what() + "\n");
    }
    io.restart();
  }
}

}  // namespace qm
