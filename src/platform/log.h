// The receiver's progress lines on standard output. Each line goes out in a
// single write (so lines from the heartbeat thread never interleave with the
// main loop's) and is therefore flushed at once.

#ifndef QM_PLATFORM_LOG_H_
#define QM_PLATFORM_LOG_H_

#include <string_view>

namespace qm {

// Writes `line` and a line feed to standard output in one write. A line
// feed or carriage return inside `line` is written as the two characters
// "\n" or "\r", so every call is exactly one line.
void log(std::string_view line);

// The same line, but never waiting: when standard output cannot take it at
// once (a full pipe nobody reads), it is dropped. True when written.
bool tryLog(std::string_view line);

// Writes `text` (which carries its own line feed) to standard error,
// unbuffered.
void logError(std::string_view text);

}  // namespace qm

#endif  // QM_PLATFORM_LOG_H_
