// The few file calls in which POSIX systems differ, for fs-posix.cc: each
// system's form is in its own file (fs-posix-linux.cc, fs-posix-apple.cc),
// chosen in CMake. Not for use outside src/platform.

#ifndef QM_PLATFORM_FS_POSIX_CALLS_H_
#define QM_PLATFORM_FS_POSIX_CALLS_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace qm::fs::posix {

// Returned by the calls below when this system or this volume cannot do the
// operation at all; the caller then takes the portable way.
constexpr int kUnsupported = -1;

// Renames `from` to `to` only if no entry exists at `to`, in one step.
// 0 when done, EEXIST when `to` exists, kUnsupported, or another errno.
int renameExclusive(const char* from, const char* to);

// Swaps the entries `from` and `to`, both of which exist, in one step: 0
// when done, kUnsupported, or another errno.
int exchangeNames(const char* from, const char* to);

// Flushes the file's data to the storage device itself, past any cache the
// device keeps: 0 when done, kUnsupported, or the errno of the failure.
int flushToDevice(int fd);

// The modification time in `st`, since the epoch.
std::chrono::nanoseconds modifiedSinceEpoch(const struct stat& st);

// True when the open file `fd` is on a file system held only in memory,
// whose flushes have nothing to do; false when unknown.
bool fileIsInMemory(int fd);

// Flushes everything written to the file system that holds the open
// directory `dirFd` (data and names): 0 when done, kUnsupported, or the
// errno of the failure.
int flushWholeFileSystem(int dirFd);

// Written but unflushed file data of the whole machine, in bytes, or -1
// when the system does not say.
int64_t unwrittenBytes();

// The facts of the volume that holds the open directory `dirFd`.
VolumeFacts volumeFacts(int dirFd);

}  // namespace qm::fs::posix

#endif  // QM_PLATFORM_FS_POSIX_CALLS_H_
