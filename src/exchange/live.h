// The latest live preview frame and device state, each replacing its file
// in the output folder: a reader always finds the previous or the new
// payload, whole, and so does a power cut (the new content is on the drive
// before it takes the file's name). Payloads are streamed to disk byte for
// byte as they arrive and never examined or held in memory; every step that
// waits on the volume runs on the side-file workers (side_files.h).

#ifndef QM_EXCHANGE_LIVE_H_
#define QM_EXCHANGE_LIVE_H_

#include <cstdint>
#include <functional>

#include "exchange/exchange.h"
#include "protocol/connection.h"

namespace qm {

// Reads one live frame or state document of `length` bytes from `conn` into
// a new temporary file beside `target` (created and written by
// ex.sideFiles's workers, one chunk in flight). whole(replacement) once the
// payload is in it, ready for ex.sideFiles->putInPlace; whole(null) when it
// was cut off or could not be written, its temporary file then already
// going and the target untouched. Whatever `conn` delivered of the payload
// is consumed either way; a stream that ended shows at the next receive.
void receiveSideFrame(Exchange& ex, ConnPtr conn, int64_t length, const std::string& target,
                      std::function<void(SideFiles::Replacement)> whole);

}  // namespace qm

#endif  // QM_EXCHANGE_LIVE_H_
