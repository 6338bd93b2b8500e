// Line output in single writes; see log.h.

#include "platform/log.h"

#include <string>

#include "platform/line_output.h"

namespace qm {
namespace {

// The bytes of one log line: escaped, with its line feed.
std::string logLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  // Names and texts inside a line come from devices; a line break in one
  // must not start a line of its own that a reader could take for an event.
  for (char c : line) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace

void log(std::string_view line) { platform::writeStdout(logLine(line)); }

bool tryLog(std::string_view line) { return platform::tryWriteStdout(logLine(line)); }

void logError(std::string_view text) { platform::writeStderr(text); }

}  // namespace qm
