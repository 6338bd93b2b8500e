// The latest live preview frame and device state, each replacing its file
// atomically.

#ifndef QM_EXCHANGE_LIVE_H_
#define QM_EXCHANGE_LIVE_H_

#include "receiver/connection.h"

namespace qm {

void handleLiveFrame(const Bytes& payload);
void handleRemoteState(const Bytes& payload);

}  // namespace qm

#endif  // QM_EXCHANGE_LIVE_H_
