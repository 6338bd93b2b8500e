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

namespace {

void discardPayload(const ConnPtr& conn, std::shared_ptr<ConnState> state, int64_t length) {
  recvDiscard(conn, length, [conn, state = std::move(state)](bool) {
    readMessage(conn, state);
  });
}

// Streams a live frame or state document into its replacement and puts it
// in place only when it arrived whole; a cut-off one leaves the old file.
void streamReplacement(const ConnPtr& conn, std::shared_ptr<ConnState> state,
                       int64_t length, fs::FileReplacement replacement) {
  if (!replacement.isOpen()) {
    discardPayload(conn, std::move(state), length);
    return;
  }
  auto held = std::make_shared<fs::FileReplacement>(std::move(replacement));
  recvToFile(conn, length, held->file(),
             [conn, state = std::move(state), held, length](bool ok, int64_t received, int) {
               if (ok && received == length) {
                 held->commit();
               } else {
                 held->abandon();
               }
               // A stream that ended shows at the next header, which ends
               // the chain.
               readMessage(conn, state);
             });
}

}  // namespace

void onFrameHeader(const ConnPtr& conn, std::shared_ptr<ConnState> state,
                   std::optional<Bytes> header) {
  if (!header) return;  // stream ended or failed: the chain ends
  std::optional<FrameHeader> h = decodeFrameHeader(*header);
  if (!h) return;  // bad magic or version: stop reading, leave the connection open
  const int64_t length = h->length;
  const uint8_t type = h->type;
  switch (static_cast<MessageType>(type)) {
    case MessageType::file:
      receiveFile(conn, std::move(state), h->length);
      return;
    case MessageType::liveFrame:
    case MessageType::remoteState:
      if (length > kMaxStreamedPayload) break;
      streamReplacement(conn, std::move(state), length,
                        type == static_cast<uint8_t>(MessageType::liveFrame)
                            ? beginLiveFrame()
                            : beginRemoteState());
      return;
    case MessageType::hello:
    case MessageType::cull:
      if (length > kMaxParsedPayload) break;
      recvExactly(conn, length,
                  [conn, state = std::move(state), type](std::optional<Bytes> payload) {
                    onFramePayload(std::move(payload), type, state, conn);
                  });
      return;
    default:
      break;
  }
  discardPayload(conn, std::move(state), length);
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
      default:
        break;  // no handler: the payload is dropped
    }
  }
  readMessage(conn, std::move(state));
}

}  // namespace qm
