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
#include "platform/fs.h"
#include "platform/process.h"
#include "receiver/args.h"
#include "receiver/heartbeat.h"
#include "receiver/lifecycle.h"
#include "receiver/log.h"
#include "receiver/state.h"
#include "receiver/status.h"
#include "receiver/stop_signals.h"
#include "receiver/transport.h"

namespace qm {
namespace {

constexpr auto kCommandPollInterval = std::chrono::milliseconds(300);
constexpr const char* kServiceType = "_quillmarsh._tcp";

// Ticks every 0.3 s from now + 0.3 s, on deadlines that do not drift with
// the time each poll takes.
void scheduleCommandPoll(asio::steady_timer& timer) {
  timer.expires_at(timer.expiry() + kCommandPollInterval);
  timer.async_wait([&timer](const std::error_code& ec) {
    if (ec) return;
    pollCommandFile();
    scheduleCommandPoll(timer);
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
  initState(args.folder, args.serviceName.value_or(platform::hostName()), args.heartbeat);
  ProcessState& s = state();
  s.mainLoop = &io;

  raiseOpenFileLimit();
  std::string error;
  static std::unique_ptr<Listener> listener = Listener::create(io, TcpOptions{}, &error);
  if (!listener) {
    logError("ERROR: could not open listener: " + error + "\n");
    return 1;
  }
  s.listener = listener.get();
  listener->setService(s.serviceName, kServiceType, makeAdvertiser(io));
  listener->setStateHandler(onListenerState);
  listener->setNewConnectionHandler(onNewConnection);
  // Before the advertisement starts, so that no request to stop can leave
  // it behind in the network's caches.
  handleStopRequests(io, [] {
    if (Listener* l = state().listener) l->cancel();
  });
  listener->start();

  log("Waiting for devices\u2026 (Ctrl-C to exit)");
  writeStatus(false, "");

  static asio::steady_timer cmdTimer(io, std::chrono::steady_clock::now());
  scheduleCommandPoll(cmdTimer);

  startHeartbeatWatchdog();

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
