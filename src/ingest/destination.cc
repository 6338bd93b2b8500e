// Non-clobbering destination names; see destination.h.

#include "ingest/destination.h"

#include <cstdint>

#include "ingest/name_rules.h"
#include "platform/fs.h"

namespace qm {

std::string nonClobberingDestination(const std::string& dir, const std::string& name) {
  std::string first = fs::join(dir, name);
  if (storableAsGiven(name) && !fs::pathExists(first)) return first;
  // Unbounded like the counter sequence itself: a directory holds finitely
  // many entries, so some candidate is free.
  for (uint64_t i = 1;; ++i) {
    std::string path = fs::join(dir, counterName(name, i));
    if (!fs::pathExists(path)) return path;
  }
}

}  // namespace qm
