// The command relay: the plug-in's command file, polled on the main loop,
// taken whole and sent line by line to the active device.
//
// The command file holds one JSON object or array per line. A line ends at
// an LF that does not directly follow a CR; spaces and tabs around a command
// are not part of it; blank lines and lines that are not such a JSON text are
// skipped.

#ifndef QM_EXCHANGE_COMMAND_RELAY_H_
#define QM_EXCHANGE_COMMAND_RELAY_H_

#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.h"

namespace qm {

// One tick of the command-file timer. With an active connection and a
// non-empty command file, takes the file by renaming it to a private name in
// the same folder (so a line appended meanwhile goes to a new file, never
// lost), reads and removes it, and sends each command in file order as one
// command frame. Without an active connection, or with an empty file,
// nothing is touched. A file that cannot be taken is left for the next tick,
// and nothing of it is sent. An entry at the command file's name that is
// not a regular file with one link (a symbolic or hard link) is never taken
// or read; the reason goes to standard error once, until it changes. Logs
// nothing on standard output.
void pollCommandFile(Exchange& ex);

// The command payloads in the content of a command file, in order: each
// line trimmed of spaces and tabs (Unicode space separators and U+0009),
// kept when it is a JSON object or array. Content that is not valid UTF-8
// holds no commands.
std::vector<std::string> commandsIn(std::string_view content);

}  // namespace qm

#endif  // QM_EXCHANGE_COMMAND_RELAY_H_
