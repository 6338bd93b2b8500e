// The command-line scan; see args.h.

#include "receiver/args.h"

namespace qm {

Args scanArgs(const std::vector<std::string>& argv) {
  Args args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::string* target = nullptr;
    std::optional<std::string>* optTarget = nullptr;
    if (a == "--folder") {
      target = &args.folder;
    } else if (a == "--heartbeat") {
      target = &args.heartbeat;
    } else if (a == "--name") {
      optTarget = &args.serviceName;
    } else {
      continue;  // unknown arguments and joined forms are passed over
    }
    if (i + 1 >= argv.size()) continue;  // an option without a value stores nothing
    ++i;
    if (target) *target = argv[i];
    if (optTarget) *optTarget = argv[i];
  }
  return args;
}

}  // namespace qm
