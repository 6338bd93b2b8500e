// The command-line scan: --folder, --name and --heartbeat, each taking the
// next argument verbatim; anything else is passed over; the last one wins.

#ifndef QM_RECEIVER_ARGS_H_
#define QM_RECEIVER_ARGS_H_

#include <optional>
#include <string>
#include <vector>

namespace qm {

struct Args {
  std::string folder;                      // empty when not given
  std::optional<std::string> serviceName;  // absent: use the host name
  std::string heartbeat;                   // empty: no watchdog
};

// `argv[0]` is the program's path and is not scanned.
Args scanArgs(const std::vector<std::string>& argv);

}  // namespace qm

#endif  // QM_RECEIVER_ARGS_H_
