// What the platform-neutral part of the file layer (fs.cc) asks of each
// platform's file (fs-posix.cc, fs-win.cc). Not for use outside src/platform.

#ifndef QM_PLATFORM_FS_INTERNAL_H_
#define QM_PLATFORM_FS_INTERNAL_H_

#include <cstdint>
#include <string>

namespace qm::fs::internal {

// The calling process's id (part of temporary names).
uint64_t processId();

// Moves the file `from` over `to`, replacing whatever entry is there (a link
// itself, never its target). `durable` asks for the move itself to be on the
// disk when it returns, where the platform can say so in the move.
bool replaceByMove(const std::string& from, const std::string& to, bool durable);

}  // namespace qm::fs::internal

#endif  // QM_PLATFORM_FS_INTERNAL_H_
