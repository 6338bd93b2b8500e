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
fs::FileReplacement beginLiveFrame(Exchange& ex);

// A live frame was put in place: while a device streams them, the next
// one's temporary file is made ahead by ex.workers, so that a frame's
// arrival never waits for a file to be created in the output folder, where
// photos are created and moved at the same time.
void liveFrameCommitted(Exchange& ex);

// The process is about to end: no temporary file made ahead is left behind.
void discardLiveFrameAhead(Exchange& ex);

// The same as beginLiveFrame for the remote state file, which is replaced
// seldom enough that nothing is made ahead for it.
fs::FileReplacement beginRemoteState(Exchange& ex);

}  // namespace qm

#endif  // QM_EXCHANGE_LIVE_H_
