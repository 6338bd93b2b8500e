// The per-connection message reader; see message_reader.h.

#include "receiver/message_reader.h"

#include <array>
#include <string>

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

// Keeps `conn` open after its peer's end until the completion it returns has
// run, as a photo does until it is announced: a device that waits for the
// end knows its live frame and state are in place.
std::function<void(bool)> keepOpenUntilDone(Connection& conn) {
  return [hold = conn.holdOpen()](bool) {};
}

// A live frame or state document arrived whole in its temporary file: it
// takes its file's place once every photo the connection sent before it is
// announced, so that a plug-in never finds a state naming a photo not yet
// stored. Meanwhile the reader reads on, except when a frame of the same
// kind already waits: this one then waits with the reader, so at most two
// of each kind wait per connection however many a device sends.
void onSideFrameWhole(ProcessState& process, const ConnPtr& conn,
                      std::shared_ptr<ConnState> state, const std::string& target, size_t kind,
                      SideFiles::Replacement replacement) {
  if (!replacement) {
    // Cut off or not writable: the old file stays. A stream that ended
    // shows at the next header, which ends the chain.
    readMessage(process, conn, std::move(state));
    return;
  }
  SideFiles& files = *process.exchange.sideFiles;
  std::array<bool, 2>& waiting = process.sideFramesWaiting[conn.get()];
  if (waiting[kind]) {
    afterPendingPhotos(process.ingest, *conn, [&process, &files, conn, state = std::move(state),
                                               target, replacement]() mutable {
      files.putInPlace(target, std::move(replacement), keepOpenUntilDone(*conn));
      readMessage(process, conn, std::move(state));
    });
    return;
  }
  waiting[kind] = true;
  afterPendingPhotos(process.ingest, *conn, [&process, &files, conn, target, kind,
                                             replacement]() mutable {
    auto it = process.sideFramesWaiting.find(conn.get());
    it->second[kind] = false;
    if (!it->second[0] && !it->second[1]) process.sideFramesWaiting.erase(it);
    files.putInPlace(target, std::move(replacement), keepOpenUntilDone(*conn));
  });
  readMessage(process, conn, std::move(state));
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
        const size_t kind = type == static_cast<uint8_t>(MessageType::liveFrame) ? 0 : 1;
        const std::string& target =
            kind == 0 ? process.exchange.liveFrameFile : process.exchange.remoteStateFile;
        receiveSideFrame(process.exchange, conn, length, target,
                         [&process, conn, state = std::move(state), &target,
                          kind](SideFiles::Replacement replacement) mutable {
                           onSideFrameWhole(process, conn, std::move(state), target, kind,
                                            std::move(replacement));
                         });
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
        // The next frame is read once the decision is on the drive and
        // its CULL line out, so the connection's lines keep their order.
        handleCull(process.exchange, *payload,
                   [&process, conn, state]() mutable { readMessage(process, conn, state); });
        payload.reset();
        grant.reset();  // parsed: only the line waits for its flush
        return;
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
