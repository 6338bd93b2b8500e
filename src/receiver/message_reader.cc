// The per-connection message reader; see message_reader.h.

#include "receiver/message_reader.h"

#include "exchange/cull.h"
#include "exchange/hello.h"
#include "exchange/live.h"
#include "ingest/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/recv.h"

namespace qm {

void readMessage(ProcessState& process, ConnPtr conn, std::shared_ptr<ConnState> state) {
  ConnPtr c = conn;
  recvExactly(std::move(c), kFrameHeaderSize,
              [&process, conn = std::move(conn),
               state = std::move(state)](std::optional<Bytes> header) {
                onFrameHeader(process, conn, state, std::move(header));
              });
}

namespace {

void discardPayload(ProcessState& process, const ConnPtr& conn,
                    std::shared_ptr<ConnState> state, int64_t length) {
  recvDiscard(conn, length, [&process, conn, state = std::move(state)](bool) {
    readMessage(process, conn, state);
  });
}

// Streams a live frame or state document into its replacement and puts it
// in place only when it arrived whole; a cut-off one leaves the old file.
void streamReplacement(ProcessState& process, const ConnPtr& conn,
                       std::shared_ptr<ConnState> state, int64_t length, bool liveFrame,
                       fs::FileReplacement replacement) {
  if (!replacement.isOpen()) {
    discardPayload(process, conn, std::move(state), length);
    return;
  }
  auto held = std::make_shared<fs::FileReplacement>(std::move(replacement));
  recvToFile(conn, length, held->file(),
             [&process, conn, state = std::move(state), held, length, liveFrame](
                 bool ok, int64_t received, const fs::Error&) {
               if (ok && received == length) {
                 if (held->commit() && liveFrame) liveFrameCommitted(process.exchange);
               } else {
                 held->abandon();
               }
               // A stream that ended shows at the next header, which ends
               // the chain.
               readMessage(process, conn, state);
             });
}

// Gathers a hello or cull payload once its bytes are granted from the
// process's budget (a small one at once), and holds the grant until the
// handler is done with the payload.
void gatherPayload(ProcessState& process, const ConnPtr& conn, std::shared_ptr<ConnState> state,
                   uint8_t type, int64_t length) {
  process.payloadBudget.acquire(
      static_cast<size_t>(length),
      [&process, conn, state = std::move(state), type, length](PayloadBudget::Grant grant) mutable {
        recvExactly(conn, length,
                    [&process, conn, state = std::move(state), type,
                     grant = std::make_shared<PayloadBudget::Grant>(std::move(grant))](
                        std::optional<Bytes> payload) {
                      onPayloadGathered(process, std::move(payload), type, state, conn, *grant);
                    });
      });
}

}  // namespace

void onFrameHeader(ProcessState& process, const ConnPtr& conn,
                   std::shared_ptr<ConnState> state, std::optional<Bytes> header) {
  if (!header) return;  // stream ended or failed: the chain ends
  std::optional<FrameHeader> h = decodeFrameHeader(*header);
  if (!h) return;  // bad magic or version: stop reading, leave the connection open
  const int64_t length = h->length;
  const uint8_t type = h->type;
  switch (static_cast<MessageType>(type)) {
    case MessageType::file:
      receiveFile(process.ingest, conn, state, h->length,
                  [&process, conn, state] { readMessage(process, conn, state); });
      return;
    case MessageType::liveFrame:
    case MessageType::remoteState:
      if (length > kMaxStreamedPayload) break;
      {
        const bool liveFrame = type == static_cast<uint8_t>(MessageType::liveFrame);
        streamReplacement(process, conn, std::move(state), length, liveFrame,
                          liveFrame ? beginLiveFrame(process.exchange)
                                    : beginRemoteState(process.exchange));
      }
      return;
    case MessageType::hello:
    case MessageType::cull:
      if (length > kMaxParsedPayload) break;
      // A cull names a stored photo and a hello moves the photos that
      // follow: both wait, their payloads unread, until the photos sent
      // before them are announced.
      afterPendingPhotos(process.ingest, *conn, [&process, conn, state = std::move(state), type,
                                                 length]() mutable {
        gatherPayload(process, conn, std::move(state), type, length);
      });
      return;
    default:
      break;
  }
  discardPayload(process, conn, std::move(state), length);
}

void onPayloadGathered(ProcessState& process, std::optional<Bytes> payload, uint8_t type,
                       std::shared_ptr<ConnState> state, const ConnPtr& conn,
                       PayloadBudget::Grant& grant) {
  if (payload) {
    switch (static_cast<MessageType>(type)) {
      case MessageType::cull:
        handleCull(process.exchange, *payload);
        break;
      case MessageType::hello:
        handleHello(process.exchange, conn, state, *payload);
        break;
      default:
        break;  // no handler: the payload is dropped
    }
  }
  payload.reset();
  grant.reset();  // handled: its memory is free for the next connection
  readMessage(process, conn, std::move(state));
}

}  // namespace qm
