// The latest live preview frame and device state, each replacing its file
// in the output folder atomically: a reader always finds the previous or the
// new payload, whole. Payloads are streamed to disk byte for byte as they
// arrive and never examined or held in memory.

#ifndef QM_EXCHANGE_LIVE_H_
#define QM_EXCHANGE_LIVE_H_

#include "exchange/exchange.h"
#include "platform/fs.h"

namespace qm {

// Starts a new version of the live frame file: the caller writes the payload
// into the replacement's file and commits it once the payload is whole. A
// replacement never committed (a cut-off frame, a failed write) leaves the
// previous file in place and removes its temporary file, silently.
fs::FileReplacement beginLiveFrame(const Exchange& ex);

// The same for the remote state file.
fs::FileReplacement beginRemoteState(const Exchange& ex);

}  // namespace qm

#endif  // QM_EXCHANGE_LIVE_H_
