// What the platform-neutral part of the file layer (fs.cc) asks of each
// platform's file (fs-posix.cc, fs-win.cc). Not for use outside src/platform.

#ifndef QM_PLATFORM_FS_INTERNAL_H_
#define QM_PLATFORM_FS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::fs::internal {

// The calling process's id (part of temporary names).
uint64_t processId();

// Moves the file `from` over `to`, replacing whatever entry is there (a link
// itself, never its target). `durable` asks for the move itself to be on the
// disk when it returns, where the platform can say so in the move.
// `notWrittenNow` (a file replaced often and never flushed, on a disk) asks
// that the move not make the system write the new content at once, where a
// plain rename over a file would.
bool replaceByMove(const std::string& from, const std::string& to, bool durable,
                   bool notWrittenNow);

// Sleeps for the delay of setSyncFaultsForTesting(), then returns the error
// a sync must fail with (0: none). Each file sync asks this first; a folder
// sync only waits.
int injectedSyncFault();

// True while sync faults are set.
bool syncFaultsSet();

// How many of the `n` bytes about to be written to a file of `size` bytes
// the test limit of setFileSizeLimitForTesting() lets through (all of them
// when no limit is set). A write given fewer must stop there with ENOSPC.
size_t writableUnderTestLimit(uint64_t size, size_t n);

// True while a test limit is set (the size is then worth asking for).
bool fileSizeLimitSet();

}  // namespace qm::fs::internal

#endif  // QM_PLATFORM_FS_INTERNAL_H_
