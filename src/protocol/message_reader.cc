// The per-connection message reader; see message_reader.h.

#include "protocol/message_reader.h"

#include "exchange/cull.h"
#include "exchange/hello.h"
#include "exchange/live.h"
#include "ingest/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/recv.h"

namespace qm {

void readMessage(ConnPtr conn, std::shared_ptr<ConnState> state) {
  ConnPtr c = conn;
  recvExactly(std::move(c), kFrameHeaderSize,
              [conn = std::move(conn), state = std::move(state)](std::optional<Bytes> header) {
                onFrameHeader(conn, state, std::move(header));
              });
}

void onFrameHeader(const ConnPtr& conn, std::shared_ptr<ConnState> state,
                   std::optional<Bytes> header) {
  if (!header) return;  // stream ended or failed: the chain ends
  std::optional<FrameHeader> h = decodeFrameHeader(*header);
  if (!h) return;  // bad magic or version: stop reading, leave the connection open
  const int64_t length = h->length;
  const uint8_t type = h->type;
  if (type == static_cast<uint8_t>(MessageType::file)) {
    receiveFile(conn, std::move(state), h->length);
    return;
  }
  if (length > kMaxPayloadInMemory) {
    recvDiscard(conn, length, [conn, state = std::move(state)](bool) {
      readMessage(conn, state);
    });
    return;
  }
  if (length > 0) {
    recvExactly(conn, length,
                [conn, state = std::move(state), type](std::optional<Bytes> payload) {
                  onFramePayload(std::move(payload), type, state, conn);
                });
    return;
  }
  onFramePayload(Bytes{}, type, std::move(state), conn);
}

void onFramePayload(std::optional<Bytes> payload, uint8_t type,
                    std::shared_ptr<ConnState> state, const ConnPtr& conn) {
  if (payload) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::cull:
        handleCull(*payload);
        break;
      case MessageType::hello:
        handleHello(conn, state, *payload);
        break;
      case MessageType::liveFrame:
        handleLiveFrame(*payload);
        break;
      case MessageType::remoteState:
        handleRemoteState(*payload);
        break;
      default:
        break;  // no handler: the payload is dropped
    }
  }
  readMessage(conn, std::move(state));
}

}  // namespace qm
