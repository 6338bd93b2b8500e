// Paths in the device simulator. Every path inside it is UTF-8 (on Windows
// the command line is read as UTF-16 and turned into UTF-8); the system gets
// each one in its own form, which on Windows is UTF-16, so that no letter is
// lost to the ANSI code page on the way to a file. Elsewhere a path's bytes
// go to the system as they are, well-formed UTF-8 or not.

#ifndef QM_TOOLS_DEVICE_PATHS_H_
#define QM_TOOLS_DEVICE_PATHS_H_

#include <filesystem>
#include <optional>
#include <string>

namespace qm::device {

// UTF-8 `path` as the system's path.
std::filesystem::path systemPath(const std::string& path);

// A path from the system as UTF-8.
std::string utf8Path(const std::filesystem::path& path);

// Why the file at UTF-8 `path` cannot be opened for reading (the system's
// words); nothing when it can.
std::optional<std::string> unreadable(const std::string& path);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_PATHS_H_
