// Receiving a photo file message into the connection's directory: the name is
// read whole, the content streams through a temporary file, and only a
// complete file is published, under a name that overwrites nothing.

#ifndef QM_INGEST_FILE_TRANSFER_H_
#define QM_INGEST_FILE_TRANSFER_H_

#include <cstdint>
#include <memory>

#include "protocol/conn_state.h"
#include "receiver/connection.h"

namespace qm {

// Takes over the reading of `conn` for one file message whose declared
// payload length is `length` and stores its content in `state->dir`. When
// done it continues with readMessage(), also after a transfer that was cut
// off or could not be stored (its content is read to the end either way).
// It reads nothing more from `conn` when the name cannot be read, is not
// UTF-8 or holds a slash or a NUL. Its steps run on state().mainLoop, to
// which it posts the later slices of its name searches.
// A complete file is recorded in state().lastSavedByName under the name as
// received; "MSG ", "RENAMED ", "RECEIVED " and "INCOMPLETE " lines report
// each transfer.
void receiveFile(ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length);

}  // namespace qm

#endif  // QM_INGEST_FILE_TRANSFER_H_
