// The hello a device greets with: picks the connection's session folder,
// makes it the active connection, names its camera in the status file and
// asks the device for its state.
//
// Payload: two bytes that are never read, then a JSON object with the
// optional string members "name", "camera" and "session", and the optional
// number "receipts" (1 asks for a receipt per photo).

#ifndef QM_EXCHANGE_HELLO_H_
#define QM_EXCHANGE_HELLO_H_

#include <memory>
#include <string>
#include <string_view>

#include "exchange/exchange.h"
#include "protocol/conn_state.h"
#include "protocol/connection.h"

namespace qm {

// Handles one hello payload from `conn`. A payload that is shorter than two
// bytes, or whose JSON is not an object, changes nothing. Otherwise: points
// state->dir at the session folder directly under the output folder (created
// when missing) or, without a usable session name or for the session ".", at
// the output folder itself;
// logs "HELLO <name>[ · <camera>][ · session: <folder name>]"; makes `conn`
// the active connection; writes the status file (connected, camera or else
// name); and sends the hello reply (encodeHelloReply). Sets
// state->receipts when "receipts" is the number 1 and clears it otherwise;
// when set, sends kReceiptsOnEvent as a receipt frame right after the reply.
// Never throws.
void handleHello(Exchange& ex, const ConnPtr& conn,
                 const std::shared_ptr<ConnState>& state,
                 const Bytes& payload);

// A single safe folder name made from a session name, or "". Every slash,
// backslash, colon, asterisk, question mark, double quote, angle bracket,
// vertical bar and control or format character becomes one "-"; white space
// and line breaks are trimmed from both ends; ".." gives "" ("." stays, and
// names the output folder itself); the
// result keeps at most 120 user-perceived characters. `name` is UTF-8; an
// invalid sequence ends it.
std::string sanitizeFolderName(std::string_view name);

}  // namespace qm

#endif  // QM_EXCHANGE_HELLO_H_
