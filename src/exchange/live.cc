// Live frame and remote state files; see live.h.

#include "exchange/live.h"

#include "platform/fs.h"

namespace qm {

fs::FileReplacement beginLiveFrame(const Exchange& ex) {
  return fs::FileReplacement::begin(ex.liveFrameFile);
}

fs::FileReplacement beginRemoteState(const Exchange& ex) {
  return fs::FileReplacement::begin(ex.remoteStateFile);
}

}  // namespace qm
