// The heartbeat watchdog: ends the receiver once the plug-in stops touching
// its heartbeat file. Runs on its own thread, named "qm.heartbeat", the only
// one besides the main loop; it reads only the process state's heartbeat,
// mainLoop and listener, which never change after start-up.

#ifndef QM_RECEIVER_HEARTBEAT_H_
#define QM_RECEIVER_HEARTBEAT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "receiver/state.h"

namespace qm {

inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
inline constexpr auto kHeartbeatMaxAge = std::chrono::seconds(12);
inline constexpr const char* kHeartbeatLostLine =
    "HEARTBEAT lost (Lightroom closed) \u2014 shutting down receiver";

// Starts the watchdog thread when process.heartbeat is not empty: first
// check 5 s after the call, then every 5 s on fixed deadlines. Without a
// heartbeat file it does nothing. `process` lives until the process ends.
// `beforeExit`, if any, runs on the main loop just before the loop ends the
// process (not when the watchdog must end it past a stuck loop).
void startHeartbeatWatchdog(const ProcessState& process,
                            std::function<void()> beforeExit = nullptr);

// The decision of one check: lost when the file's modification time is
// unknown (missing file, unreadable attributes) or lies more than 12 s before
// `now`. An age of exactly 12 s, or a time in the future, is alive.
bool heartbeatLost(std::optional<std::chrono::system_clock::time_point> modified,
                   std::chrono::system_clock::time_point now);

// One check of the file at process.heartbeat against the wall clock; on a
// lost heartbeat ends the process with status 0 (see heartbeat.cc for how
// it stays clear of the main loop's work). Runs on the watchdog thread.
void checkHeartbeat(const ProcessState& process);

}  // namespace qm

#endif  // QM_RECEIVER_HEARTBEAT_H_
