// The process calls the receiver makes of its system: the host's name, the
// command line as UTF-8, standard streams that carry bytes as written, the
// open-file limit and the naming of a thread. Each platform implements them
// in its own file (process-posix.cc, process-win.cc), chosen in CMake.

#ifndef QM_PLATFORM_PROCESS_H_
#define QM_PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qm::platform {

// The host's name as the system reports it (on Windows its DNS host name,
// which is what the network knows it by), or "" when it cannot.
std::string hostName();

// The program's arguments, the program's name first, as UTF-8. On POSIX
// systems `argv` as it is; on Windows taken from the UTF-16 command line,
// since `argv` arrives in the ANSI code page and loses every character
// outside it.
std::vector<std::string> commandLine(int argc, char** argv);

// Puts standard output and standard error into binary mode where the C
// runtime has a text mode (Windows), so no carriage return is ever added to
// a line. Call once at start-up, before anything is written.
void useBinaryStandardStreams();

// Raises the soft limit of open files to the hard limit (where the system
// has such limits); failures change nothing.
void raiseOpenFileLimit();

// Names the calling thread `name` (at most 15 bytes) for debuggers and
// process listings; where the system cannot, nothing happens.
void nameThisThread(const char* name);

// Marks the calling thread as background work for the scheduler, where the
// system has such a mark: waking it then never takes the processor from the
// thread that woke it (the event loop, which would otherwise lose its turn
// each time it hands a job over). Its share of the processor stays as it
// was. Elsewhere nothing happens.
void markThisThreadAsBackground();

// Asks the memory allocator to keep what is freed for the next allocation
// instead of handing it back to the system at once, where it does so by
// default: the receive buffers of large transfers are made and freed
// thousands of times a second, and memory taken afresh from the system costs
// the loop page faults and zeroing each time. The in-flight bounds keep what
// is held small. Once, at start-up; elsewhere nothing happens.
void keepFreedMemoryForReuse();

// Whether a process with the id `pid` runs on this machine now (true when
// it cannot be told).
bool processRunning(uint64_t pid);

}  // namespace qm::platform

#endif  // QM_PLATFORM_PROCESS_H_
