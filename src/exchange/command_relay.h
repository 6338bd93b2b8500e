// The command relay: the plug-in's command file, polled on the main loop,
// taken whole and sent line by line to the active device.

#ifndef QM_EXCHANGE_COMMAND_RELAY_H_
#define QM_EXCHANGE_COMMAND_RELAY_H_

namespace qm {

// One tick of the command-file timer.
void pollCommandFile();

}  // namespace qm

#endif  // QM_EXCHANGE_COMMAND_RELAY_H_
