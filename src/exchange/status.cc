// The status file; see status.h.

#include "exchange/status.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace qm {

void writeStatus(Exchange& s, bool connected, const std::string& camera) {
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
  // The same document again (a device greeting over and over) is not
  // rewritten while the file still holds it: the plug-in reads the same
  // content either way, and a flood of hellos costs no file-system work.
  const bool unlessSameSize = text == s.statusAsked && text == s.statusWritten;
  s.statusAsked = text;
  s.sideFiles->replace(s.statusFile, text, unlessSameSize, [&s, text](bool ok) {
    s.statusWritten = ok ? text : std::string();
  });
}

}  // namespace qm
