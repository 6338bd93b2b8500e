// Standard output and standard error as the receiver uses them: each call
// is one write of a whole line (or several lines) of bytes, so lines from
// different threads never interleave.

#ifndef QM_PLATFORM_LINE_OUTPUT_H_
#define QM_PLATFORM_LINE_OUTPUT_H_

#include <string_view>

namespace qm::platform {

// Writes all of `bytes` to standard output, waiting while a pipe is full.
// Failures are dropped: there is nowhere to report them.
void writeStdout(std::string_view bytes);

// The same for standard error.
void writeStderr(std::string_view bytes);

// Writes `bytes` (at most 4 KiB, so one pipe write is all or nothing) to
// standard output without ever waiting: when the output cannot take it at
// once (a full pipe nobody reads), nothing is written. True when written.
bool tryWriteStdout(std::string_view bytes);

}  // namespace qm::platform

#endif  // QM_PLATFORM_LINE_OUTPUT_H_
