// What the receiver asks of the process it runs in: the machine's name, the
// command line as UTF-8, standard streams that carry bytes as written, and
// names for its threads. One file per system (process-posix.cc,
// process-win.cc), chosen in CMake.

#ifndef QM_PLATFORM_PROCESS_H_
#define QM_PLATFORM_PROCESS_H_

#include <string>
#include <vector>

namespace qm::platform {

// The machine's host name (on Windows its DNS host name, which is what the
// network knows it by), or empty when the system cannot say.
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

// Names the calling thread for debuggers and the system's tools (at most 15
// characters are kept on Linux). Best effort: older systems have no names.
void nameThisThread(const char* name);

}  // namespace qm::platform

#endif  // QM_PLATFORM_PROCESS_H_
