// The latest live preview frame and device state, each replacing its file
// in the output folder atomically: a reader always finds the previous or the
// new payload, whole. Payloads are written byte for byte and never examined.

#ifndef QM_EXCHANGE_LIVE_H_
#define QM_EXCHANGE_LIVE_H_

#include "receiver/connection.h"

namespace qm {

// Replaces the live frame file with `payload`; a failure leaves the previous
// file in place, silently.
void handleLiveFrame(const Bytes& payload);

// The same for the remote state file.
void handleRemoteState(const Bytes& payload);

}  // namespace qm

#endif  // QM_EXCHANGE_LIVE_H_
