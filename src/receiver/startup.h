// Start-up of the receiver process: the command line, the output folder and
// side-file paths, the listener and its advertisement, the first status file,
// the timers, then the main event loop for the rest of the process's life.

#ifndef QM_RECEIVER_STARTUP_H_
#define QM_RECEIVER_STARTUP_H_

namespace qm {

// Runs the receiver; returns only the exit status of a start-up error (the
// main loop itself never returns; the process ends by exit()).
int runReceiver(int argc, char** argv);

}  // namespace qm

#endif  // QM_RECEIVER_STARTUP_H_
