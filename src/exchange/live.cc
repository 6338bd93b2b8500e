#include "exchange/live.h"
namespace qm {
void handleLiveFrame(const Bytes&) {}
void handleRemoteState(const Bytes&) {}
}  // namespace qm
