// The heartbeat watchdog: ends the receiver once the plug-in stops touching
// its heartbeat file. Runs on its own thread, the only one besides the main
// loop.

#ifndef QM_RECEIVER_HEARTBEAT_H_
#define QM_RECEIVER_HEARTBEAT_H_

namespace qm {

// Starts the watchdog thread when state().heartbeat is not empty: first
// check 5 s after the call, then every 5 s.
void startHeartbeatWatchdog();

// One check; ends the process (status 0) when the file is missing or older
// than 12 s.
void checkHeartbeat();

}  // namespace qm

#endif  // QM_RECEIVER_HEARTBEAT_H_
