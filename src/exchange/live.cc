// Live frame and remote state files; see live.h.

#include "exchange/live.h"

#include "platform/fs.h"

namespace qm {

fs::FileReplacement beginLiveFrame(Exchange& ex) { return ex.liveFrameAhead.begin(); }

void liveFrameCommitted(Exchange& ex) { ex.liveFrameAhead.prepareNext(ex.workers); }

void discardLiveFrameAhead(Exchange& ex) { ex.liveFrameAhead.discard(); }

fs::FileReplacement beginRemoteState(Exchange& ex) {
  return fs::FileReplacement::begin(ex.remoteStateFile);
}

}  // namespace qm
