// The one process-wide state; see state.h.

#include "receiver/state.h"

#include "platform/fs.h"

namespace qm {

ProcessState& state() {
  static ProcessState s;
  return s;
}

void initState(const std::string& folder, const std::string& serviceName,
               const std::string& heartbeat) {
  ProcessState& s = state();
  s = ProcessState{};
  s.folder = folder;
  s.serviceName = serviceName;
  s.heartbeat = heartbeat;
  s.folderPath = fs::absolutePath(folder);
  s.cullFile = fs::join(s.folderPath, kCullFileName);
  s.statusFile = fs::join(s.folderPath, kStatusFileName);
  s.liveFrameFile = fs::join(s.folderPath, kLiveFrameFileName);
  s.remoteStateFile = fs::join(s.folderPath, kRemoteStateFileName);
  s.cmdFile = fs::join(s.folderPath, kCmdFileName);
}

}  // namespace qm
