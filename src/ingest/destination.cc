#include "ingest/destination.h"
#include "platform/fs.h"
namespace qm {
std::string nonClobberingDestination(const std::string& dir, const std::string& name) {
  return fs::join(dir, name);
}
}  // namespace qm
