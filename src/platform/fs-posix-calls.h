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

// Opens a new file without a name in the directory `dir`, for reading and
// writing (Linux: O_TMPFILE), that linkUnnamed() can give a name later: the
// fd, or kUnsupported where the system or the volume has no such files.
int openUnnamed(const char* dir);

// Gives the file opened by openUnnamed() the name `path` (a new entry):
// 0 when done, or the errno of the failure (EEXIST when `path` is taken;
// ENOENT once it was named and that name removed again).
int linkUnnamed(int fd, const char* path);

// True when the open file `fd` is on a file system that writes a file's data
// to the drive before a rename of it over another file takes effect (ext4
// in its default modes: data=ordered with auto_da_alloc), so that such a
// rename can never leave the target empty after a power cut; false when
// unknown.
bool renameOverOrdersData(int fd);

}  // namespace qm::fs::posix

#endif  // QM_PLATFORM_FS_POSIX_CALLS_H_
