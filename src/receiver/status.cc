// The status file; see status.h.

#include "receiver/status.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "receiver/state.h"

namespace qm {

void writeStatus(bool connected, const std::string& camera) {
  const ProcessState& s = state();
  nlohmann::json doc = {
      {"connected", connected}, {"camera", camera}, {"folder", s.folderPath}};
  std::string text;
  try {
    // Invalid UTF-8 in a camera name is replaced rather than refused, so the
    // plug-in still learns that a device is connected.
    text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  fs::atomicReplace(s.statusFile, text);
}

}  // namespace qm
