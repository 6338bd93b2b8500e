// The exchange handlers' shared record; see exchange.h.

#include "exchange/exchange.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/side_file_steps.h"

namespace qm {

Exchange::Exchange(std::string folder, SavedPathLookup lookup)
    : folderPath(std::move(folder)),
      cullFile(fs::join(folderPath, kCullFileName)),
      statusFile(fs::join(folderPath, kStatusFileName)),
      liveFrameFile(fs::join(folderPath, kLiveFrameFileName)),
      remoteStateFile(fs::join(folderPath, kRemoteStateFileName)),
      cmdFile(fs::join(folderPath, kCmdFileName)),
      savedPathOf(std::move(lookup)),
      sideFiles(std::make_unique<SideFiles>(nullptr, fs::systemSideFileSteps())) {}

namespace {

// The process id in a name made by the receiver: `name` is `stem` plus
// `marker` plus the id, then '-' and more. Nothing when it is not such a
// name.
std::optional<uint64_t> writerOf(std::string_view name, std::string_view stem,
                                 std::string_view marker) {
  if (name.size() <= stem.size() + marker.size() || name.substr(0, stem.size()) != stem ||
      name.substr(stem.size(), marker.size()) != marker)
    return std::nullopt;
  std::string_view rest = name.substr(stem.size() + marker.size());
  uint64_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-')
    return std::nullopt;
  return pid;
}

}  // namespace

void removeLeftTemporaries(const Exchange& ex) {
  std::error_code ec;
  std::filesystem::directory_iterator it(ex.folderPath, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Only regular files: nothing of this name is ever anything else.
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    std::optional<uint64_t> writer;
    for (std::string_view side : kSideFileNames) {
      writer = writerOf(name, side, side == kCmdFileName ? ".taken-" : ".tmp-");
      if (writer) break;
    }
    // One of another receiver running on this folder is still in use.
    if (writer && !platform::processRunning(*writer)) fs::removeFile(it->path().string());
  }
}

}  // namespace qm
