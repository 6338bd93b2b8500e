// Live frame and remote state files; see live.h.

#include "exchange/live.h"

#include "platform/fs.h"
#include "receiver/state.h"

namespace qm {

fs::FileReplacement beginLiveFrame() {
  return fs::FileReplacement::begin(state().liveFrameFile);
}

fs::FileReplacement beginRemoteState() {
  return fs::FileReplacement::begin(state().remoteStateFile);
}

}  // namespace qm
