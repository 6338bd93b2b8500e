// Non-clobbering destination names; see destination.h.

#include "ingest/destination.h"

#include <cstdint>

#include "platform/fs.h"

namespace qm {

bool namesADirectory(const std::string& name) {
  return name.empty() || name == "." || name == "..";
}

std::string counterName(const std::string& name, uint64_t i) {
  std::string base = name;
  std::string extension;
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::string out = base + "-" + std::to_string(i);
  if (!extension.empty()) out += "." + extension;
  return out;
}

std::string nonClobberingDestination(const std::string& dir, const std::string& name) {
  std::string first = fs::join(dir, name);
  if (!namesADirectory(name) && !fs::pathExists(first)) return first;
  // Unbounded like the counter sequence itself: a directory holds finitely
  // many entries, so some candidate is free.
  for (uint64_t i = 1;; ++i) {
    std::string path = fs::join(dir, counterName(name, i));
    if (!fs::pathExists(path)) return path;
  }
}

}  // namespace qm
