// Paths in the device simulator; see paths.h. The standard library does the
// conversion: a path made from UTF-8 text (char8_t) is UTF-16 on Windows and
// the same bytes elsewhere, and u8string() is the way back.

#include "tools/device/paths.h"

#include <fstream>
#include <system_error>

namespace qm::device {

std::filesystem::path systemPath(const std::string& path) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::optional<std::string> unreadable(const std::string& path) {
  const std::filesystem::path at = systemPath(path);
  if (std::ifstream(at, std::ios::binary)) return std::nullopt;
  std::error_code ec;
  const bool there = std::filesystem::exists(at, ec);
  if (ec) return ec.message();
  if (!there) return std::make_error_code(std::errc::no_such_file_or_directory).message();
  return std::string("cannot be opened");
}

}  // namespace qm::device
