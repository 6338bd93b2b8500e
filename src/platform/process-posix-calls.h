// The few process calls in which POSIX systems differ, for process-posix.cc:
// each system's form is in its own file (process-posix-linux.cc,
// process-posix-apple.cc), chosen in CMake. Not for use outside src/platform.

#ifndef QM_PLATFORM_PROCESS_POSIX_CALLS_H_
#define QM_PLATFORM_PROCESS_POSIX_CALLS_H_

#include <sys/resource.h>

namespace qm::platform::posix {

// The highest soft limit of open files the system accepts under the hard
// limit `hard`.
rlim_t openFileCeiling(rlim_t hard);

}  // namespace qm::platform::posix

#endif  // QM_PLATFORM_PROCESS_POSIX_CALLS_H_
