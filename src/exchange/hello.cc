// The session greeting; see hello.h.

#include "exchange/hello.h"

#include <vector>

#include "exchange/json_input.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "protocol/frame.h"
#include "protocol/receipt.h"
#include "platform/log.h"
#include "exchange/status.h"

namespace qm {
namespace {

constexpr size_t kMaxFolderNameClusters = 120;
constexpr std::string_view kSeparator = " \u00B7 ";  // space, middle dot, space
constexpr std::string_view kThisFolder = ".";

bool isForbiddenInFolderName(char32_t cp) {
  switch (cp) {
    case U'/': case U'\\': case U':': case U'*': case U'?':
    case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return text::isControlOrFormat(cp);
  }
}

bool isTrimmedFromFolderName(char32_t cp) {
  return text::isSeparator(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85;
}

// The device asks for receipts with "receipts": 1, a number (1.0 is the same
// number); any other value or type, or no such member, means no.
bool asksForReceipts(const JsonText& doc) {
  auto it = doc.members.find("receipts");
  return it != doc.members.end() && it->is_number() && it->get<double>() == 1.0;
}

}  // namespace

std::string sanitizeFolderName(std::string_view name) {
  std::vector<char32_t> cps = text::decode(name);
  for (char32_t& cp : cps) {
    if (isForbiddenInFolderName(cp)) cp = U'-';
  }
  std::vector<char32_t> trimmed = text::trim(cps, isTrimmedFromFolderName);
  // ".." would name the output folder's parent; "." names the output
  // folder itself, which is harmless and kept.
  if (trimmed.empty() || trimmed == std::vector<char32_t>{U'.', U'.'}) return "";
  // At most 120 user-perceived characters, and never more whole characters
  // than fit the system's 255-byte limit on one name: a longer folder could
  // not be made, and every photo of the session would be lost.
  std::string folder =
      text::wholeClusterPrefix(trimmed, kMaxFolderNameClusters, fs::kMaxNameBytes);
  if (folder.empty()) return "";
  // A folder under a side file's name would stand where the receiver and the
  // plug-in write that file (before its first write): every later decision,
  // live frame, state document or command would be lost. Compared as a
  // case- or normalisation-folding file system would: there any spelling of
  // the name is that file.
  const std::string folded = text::foldedName(folder);
  for (std::string_view side : kSideFileNames) {
    if (folded == side) return "";
  }
  return folder;
}

void handleHello(Exchange& s, const ConnPtr& conn, const std::shared_ptr<ConnState>& state,
                 const Bytes& payload) {
  if (payload.size() < 2) return;
  std::string_view json(reinterpret_cast<const char*>(payload.data()) + 2,
                        payload.size() - 2);
  std::optional<JsonText> doc = readJson(json);
  if (!doc || !doc->isObject()) return;

  const std::string name = stringField(*doc, "name", "?");
  const std::string camera = stringField(*doc, "camera", "");
  const std::string session = sanitizeFolderName(stringField(*doc, "session", ""));

  if (session.empty() || session == kThisFolder) {
    state->dir = s.folderPath;
  } else {
    // Always directly under the output folder, never under the current dir.
    std::string dir = fs::join(s.folderPath, session);
    fs::createDirectories(dir);  // a failure shows later, as failed saves
    state->dir = std::move(dir);
  }
  // Read by each photo as it begins; no photo of this connection is under
  // way while a hello is handled.
  state->receipts = asksForReceipts(*doc);

  std::string line = "HELLO " + name;
  if (!camera.empty()) line.append(kSeparator).append(camera);
  if (!session.empty()) line.append(kSeparator).append("session: ").append(session);
  log(line);

  s.activeConn = conn;
  writeStatus(s, true, camera.empty() ? name : camera);
  conn->send(encodeHelloReply(), [](const std::optional<std::string>&) {});  // errors: see sendFramed
  // Right behind the reply, so a device knows within one round trip whether
  // receipts will come; a device that did not ask never sees this type.
  if (state->receipts)
    sendFramed(conn, static_cast<uint8_t>(MessageType::receipt), kReceiptsOnEvent);
}

}  // namespace qm
