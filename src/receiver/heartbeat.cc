#include "receiver/heartbeat.h"
namespace qm {
void startHeartbeatWatchdog() {}
void checkHeartbeat() {}
}  // namespace qm
