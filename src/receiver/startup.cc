// Start-up of the receiver process (see startup.h).

#include "receiver/startup.h"

namespace qm {

int runReceiver(int, char**) { return 1; }

}  // namespace qm
