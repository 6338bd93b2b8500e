// The exchange handlers' shared record; see exchange.h.

#include "exchange/exchange.h"

#include "platform/fs.h"

namespace qm {

Exchange::Exchange(std::string folder, SavedPathLookup lookup)
    : folderPath(std::move(folder)),
      cullFile(fs::join(folderPath, kCullFileName)),
      statusFile(fs::join(folderPath, kStatusFileName)),
      liveFrameFile(fs::join(folderPath, kLiveFrameFileName)),
      remoteStateFile(fs::join(folderPath, kRemoteStateFileName)),
      cmdFile(fs::join(folderPath, kCmdFileName)),
      savedPathOf(std::move(lookup)),
      liveFrameAhead(liveFrameFile) {}

}  // namespace qm
