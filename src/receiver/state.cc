// The one process-wide state; see state.h.

#include "receiver/state.h"

#include <memory>

#include "platform/fs.h"

namespace qm {
namespace {

std::unique_ptr<ProcessState>& current() {
  static std::unique_ptr<ProcessState> s;
  return s;
}

}  // namespace

ProcessState::ProcessState(const std::string& folderText, const std::string& service,
                           const std::string& heartbeatFile)
    : folder(folderText),
      serviceName(service),
      heartbeat(heartbeatFile),
      folderPath(fs::absolutePath(folderText)),
      ingest(folderPath, std::vector<std::string>(kSideFileNames.begin(), kSideFileNames.end())),
      exchange(folderPath, [this](const std::string& name) {
        return ingest.lastSavedByName.find(name);
      }) {}

ProcessState& state() { return *current(); }

void initState(const std::string& folder, const std::string& serviceName,
               const std::string& heartbeat) {
  current() = std::make_unique<ProcessState>(folder, serviceName, heartbeat);
}

}  // namespace qm
