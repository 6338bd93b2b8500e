// Feeds arbitrary names to nonClobberingDestination, in a folder that already
// holds entries of every kind: files, directories, links to an existing file
// and dangling links.
//
// Input: segments separated by 0xFF (a byte that never occurs in UTF-8). Each
// segment but the last puts an entry in the folder: its first byte picks the
// kind (0 file, 1 directory, 2 link to a file, 3 dangling link), the rest is
// its name. The last segment is the name asked about. Names with a slash or
// a NUL are never asked about: the file transfer refuses them.
//
// Checks: the result is directly inside the folder, under a name that is
// neither empty, "." nor ".."; nothing exists at it; it is the name itself or
// that name is taken; the call creates and changes nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/destination.h"
#include "platform/fs.h"
#include "sandbox.h"

namespace {

bool usable(std::string_view name) {
  return name.find('/') == name.npos && name.find('\0') == name.npos;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::fuzz::resetSandbox();
  const std::string& dir = qm::fuzz::sandboxFolder();
  std::vector<std::string_view> segments;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0;;) {
    size_t end = in.find('\xff', at);
    segments.push_back(in.substr(at, end == in.npos ? in.npos : end - at));
    if (end == in.npos) break;
    at = end + 1;
  }
  std::string_view name = segments.back();
  if (!usable(name)) return 0;
  segments.pop_back();
  // A counter run of a dozen names shows every rule; more only slows down.
  if (segments.size() > 16) segments.resize(16);
  for (std::string_view seg : segments) {
    if (seg.size() < 2 || !usable(seg.substr(1)) || seg.substr(1) == "." || seg.substr(1) == "..")
      continue;
    std::string path = qm::fs::join(dir, seg.substr(1));
    switch (seg[0] % 4) {
      case 0: std::ofstream(path) << "x"; break;
      case 1: mkdir(path.c_str(), 0755); break;
      case 2: symlink("/proc/self/exe", path.c_str()); break;
      default: symlink("/nonexistent/qm", path.c_str()); break;
    }
  }
  const std::set<std::string> before = listing(dir);

  const std::string got = qm::nonClobberingDestination(dir, std::string(name));

  if (qm::fs::parentDirectory(got) != dir) qm::fuzz::fail("outside the folder: " + got);
  std::string last = got.substr(dir.size() + 1);
  if (last.empty() || last == "." || last == ".." || !usable(last))
    qm::fuzz::fail("not a plain name: " + got);
  if (qm::fs::pathExists(got)) qm::fuzz::fail("chose an existing path: " + got);
  if (last != name && !qm::fs::pathExists(qm::fs::join(dir, name)))
    qm::fuzz::fail("renamed a free name: " + got);
  if (listing(dir) != before) qm::fuzz::fail("the call changed the folder");
  qm::fuzz::checkContained();
  return 0;
}
