// The command relay; see command_relay.h.

#include "exchange/command_relay.h"

#include <unistd.h>

#include "exchange/json_input.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "protocol/frame.h"
#include "platform/log.h"

namespace qm {
namespace {

// Attempts at a free private name; a name is only taken by a leftover of an
// earlier process with the same pid.
constexpr int kTakeAttempts = 4;

bool isTrimmedFromCommand(char32_t cp) { return cp == U'\t' || text::isSpaceSeparator(cp); }

std::string trimCommand(std::string_view line) {
  return text::encode(text::trim(text::decode(line), isTrimmedFromCommand));
}

bool isCommand(std::string_view text) {
  std::optional<JsonText> doc = readJson(text);
  return doc && (doc->isObject() || doc->isArray());
}

// Moves the command file to a private name beside it and returns that name,
// or "" when it cannot be moved.
std::string takeCommandFile(const std::string& cmdFile) {
  for (int i = 0; i < kTakeAttempts; ++i) {
    std::string taken = cmdFile + ".taken-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    bool existed = false;
    if (fs::renameNoReplace(cmdFile, taken, &existed)) return taken;
    if (!existed) return "";
  }
  return "";
}

}  // namespace

std::vector<std::string> commandsIn(std::string_view content) {
  std::vector<std::string> out;
  if (!text::isValidUtf8(content)) return out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = start;
    while (end < content.size() && !(content[end] == '\n' && (end == 0 || content[end - 1] != '\r'))) {
      ++end;
    }
    std::string command = trimCommand(content.substr(start, end - start));
    if (!command.empty() && isCommand(command)) out.push_back(std::move(command));
    start = end + 1;
  }
  return out;
}

void pollCommandFile(Exchange& s) {
  ConnPtr conn = s.activeConn;
  if (!conn) return;  // commands wait in the file for a device
  // Only a regular file with one link is the plug-in's: a symbolic or hard
  // link planted there would relay another file's lines to the device.
  // Such an entry is left alone, and said once, not at every tick.
  std::string problem = fs::notSoleRegularFile(s.cmdFile);
  if (problem != s.cmdFileProblem) {
    s.cmdFileProblem = problem;
    if (!problem.empty()) logError("command file " + s.cmdFile + " " + problem + ": left alone\n");
  }
  if (!problem.empty()) return;
  std::optional<uint64_t> size = fs::fileSize(s.cmdFile);
  if (!size || *size == 0) return;  // no file, or an empty one left in place

  // Take first, then read: a line the plug-in appends from now on goes to a
  // new command file and is relayed at a later tick.
  std::string taken = takeCommandFile(s.cmdFile);
  if (taken.empty()) return;  // not takeable: sending now would repeat every tick
  std::optional<std::string> content = fs::readFile(taken);
  if (!content) {
    // Unreadable, or replaced by a link since the look above: give it back
    // rather than lose it (or read through it).
    fs::renameNoReplace(taken, s.cmdFile);
    return;
  }
  fs::removeFile(taken);

  for (const std::string& command : commandsIn(*content)) {
    sendFramed(conn, static_cast<uint8_t>(MessageType::command), command);
  }
}

}  // namespace qm
