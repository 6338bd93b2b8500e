// Live frame and remote state files; see live.h.

#include "exchange/live.h"

#include <string_view>

#include "platform/fs.h"
#include "receiver/state.h"

namespace qm {
namespace {

void replaceWith(const std::string& path, const Bytes& payload) {
  fs::atomicReplace(path, std::string_view(reinterpret_cast<const char*>(payload.data()),
                                           payload.size()));
}

}  // namespace

void handleLiveFrame(const Bytes& payload) { replaceWith(state().liveFrameFile, payload); }

void handleRemoteState(const Bytes& payload) { replaceWith(state().remoteStateFile, payload); }

}  // namespace qm
