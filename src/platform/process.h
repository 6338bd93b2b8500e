// The process calls the receiver makes of its system: the host's name, the
// open-file limit and the naming of a thread. Each platform implements them
// in its own file (process-posix.cc), chosen in CMake.

#ifndef QM_PLATFORM_PROCESS_H_
#define QM_PLATFORM_PROCESS_H_

#include <string>

namespace qm::platform {

// The host's name as the system reports it, or "" when it cannot.
std::string hostName();

// Raises the soft limit of open files to the hard limit (where the system
// has such limits); failures change nothing.
void raiseOpenFileLimit();

// Names the calling thread `name` (at most 15 bytes) for debuggers and
// process listings; where the system cannot, nothing happens.
void nameThisThread(const char* name);

}  // namespace qm::platform

#endif  // QM_PLATFORM_PROCESS_H_
