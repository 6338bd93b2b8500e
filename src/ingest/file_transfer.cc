// Placeholder until file ingest lands: the message is read whole and dropped.
#include "ingest/file_transfer.h"
#include "protocol/message_reader.h"
#include "protocol/recv.h"

namespace qm {
void receiveFile(ConnPtr conn, std::shared_ptr<ConnState> state, uint32_t length) {
  recvDiscard(conn, length, [conn, state](bool ok) {
    if (ok) readMessage(conn, state);
  });
}
}  // namespace qm
