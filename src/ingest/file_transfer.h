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
// payload length is `length`; when done, continues with readMessage() or, on
// an unreadable or invalid name, reads nothing more.
void receiveFile(ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length);

}  // namespace qm

#endif  // QM_INGEST_FILE_TRANSFER_H_
